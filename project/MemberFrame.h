// The frame every script method runs in: its work, then exactly one report through the
// page's callback object, `success` with the result list or `error` with one text.
#pragma once

#include <sstream>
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

// Runs work() (which returns the result list) and reports its outcome once. site names the
// member for the success record and the ladder texts.
template <class Work>
void RunBody(const qz::CheckSite& site, const FB::JSObjectPtr& callback, Work&& work,
             Delivery delivery = Delivery::Queued, bool withPosition = false) {
    std::ostringstream error;
    try {
        FB::VariantList result = work();
        Deliver(callback, "success", result, delivery);
        if (delivery == Delivery::Queued)
            QZ_LOG(qz::LogLevel::debug)
                << qz::PositionPrefix(site.file, site.line, site.function) << "success";
        return;
    } catch (...) {
        error << LadderText(qz::QualifiedFunctionName(site.function), withPosition);
    }
    ReportError(callback, error.str());
}

// Starts worker(params copy, callback copy) on a detached thread of its own and returns at
// once; what the worker returns (a promise) is dropped there.
template <class Worker>
void Launch(Worker worker, const FB::VariantMap& params, const FB::JSObjectPtr& callback) {
    boost::thread thread([worker, params, callback] { worker(params, callback); });
    thread.detach();
}

}  // namespace member

// The member's body: its own position and name, the callback, and the work.
#define MEMBER_BODY(callback, ...)                                                            \
    ::member::RunBody(::qz::CheckSite{__FILE__, __LINE__, __PRETTY_FUNCTION__, ""}, callback, \
                      __VA_ARGS__)
