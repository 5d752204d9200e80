// The frame every script method runs in: its work, then exactly one report through the
// page's callback object, `success` with the result list or `error` with one text.
#pragma once

#include <string>
#include <utility>

#include <boost/thread/thread.hpp>

#include "JSObject.h"
#include "common/Check.h"
#include "common/Log.h"

namespace member {

enum class Delivery {
    Queued,  // success queued on the main thread, and a success record
    Direct,  // success called and waited for, no success record
};

// The text of the exception in flight for the member named (qualified); to be called
// inside a catch block. With position, every text starts "[" file ":" line "] ".
std::string LadderText(const std::string& member, bool withPosition);

// Sends error with the text and logs it; a delivery that fails is not reported further.
void ReportError(const FB::JSObjectPtr& callback, const std::string& text);

// Sends a result; without a callback object the outcome is only logged.
void Deliver(const FB::JSObjectPtr& callback, const char* name, const FB::VariantList& args,
             Delivery delivery);

// Sends the result list through success and, for a queued delivery, writes the success
// record. What the delivery throws goes to the member's catch ladder.
void Succeed(const qz::CheckSite& site, const FB::JSObjectPtr& callback,
             const FB::VariantList& result, Delivery delivery = Delivery::Queued);

// The error continuation, called from the member's catch-all handler: the ladder text of the
// exception in flight goes to error and to the log.
void Fail(const qz::CheckSite& site, const FB::JSObjectPtr& callback, bool withPosition = false);

// Starts worker(params copy, callback copy) on a detached thread of its own and returns at
// once; what the worker returns (a promise) is dropped there. The copy is made here and moved
// into the thread, which owns it.
template <class Worker>
void Launch(Worker worker, FB::VariantMap params, const FB::JSObjectPtr& callback) {
    boost::thread thread(
        [worker, params = std::move(params), callback] { worker(params, callback); });
    thread.detach();
}

}  // namespace member

// A member's body is
//   try {
//       ...read the parameters, do the work...
//       MEMBER_SUCCESS(callback, FB::VariantList{result});
//   }
//   MEMBER_CATCH(callback)
// so that its checks and records carry the member's own name.
#define MEMBER_SITE (::qz::CheckSite{__FILE__, __LINE__, __PRETTY_FUNCTION__, ""})
#define MEMBER_SUCCESS(callback, ...) ::member::Succeed(MEMBER_SITE, callback, __VA_ARGS__)
#define MEMBER_CATCH(callback, ...)                           \
    catch (...) {                                             \
        ::member::Fail(MEMBER_SITE, callback, ##__VA_ARGS__); \
    }
