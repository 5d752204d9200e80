/*
 * Turns a variant into a promise of a list. A held list resolves at once; a script object is read
 * like an array, first its length and then its elements, through GetPropertyAsync. The first
 * failure rejects the promise.
 */
#include "Promise.h"

#include <string>

#include "BrowserHost.h"
#include "JSObject.h"

namespace FB {
namespace detail {

namespace {

// Reads elements index..length-1 one after another, each read started from the answer to
// the previous one.
struct ArrayReader : std::enable_shared_from_this<ArrayReader> {
    JSObjectPtr array;
    Deferred<VariantList> result;
    VariantList elements;
    size_t length = 0;

    void fail(std::exception_ptr error) { result.reject(error); }

    void readNext() {
        // The number of elements read is also the next index: with length 3, the reads are "0",
        // "1" and "2", then the list is complete. Length 0 resolves without a read.
        if (elements.size() == length) return result.resolve(std::move(elements));
        // The callbacks' copies of self keep the reader alive between reads.
        auto self = shared_from_this();
        try {
            array->GetPropertyAsync(
                std::to_string(elements.size()),
                [self](const variant& value) {
                    self->elements.push_back(value);
                    self->readNext();
                },
                [self](std::exception_ptr error) { self->fail(error); });
        } catch (...) {
            // GetPropertyAsync throws when the host has gone meanwhile; the promise has to learn
            // of it, as the converter's caller returned long ago.
            fail(std::current_exception());
        }
    }
};

}  // namespace

Promise<VariantList> converter<Promise<VariantList>>::convert(const variant& v) {
    if (v.is_of_type<VariantList>()) return Promise<VariantList>::resolved(v.cast<VariantList>());
    if (!v.is_of_type<JSObjectPtr>() || !v.cast<JSObjectPtr>()) throw bad_cast_to_list();
    JSObjectPtr array = v.cast<JSObjectPtr>();
    if (!array->getHost())
        throw std::runtime_error("Browser not available, can't convert to array");

    auto reader = std::make_shared<ArrayReader>();
    reader->array = array;
    array->GetPropertyAsync(
        "length",
        [reader](const variant& length) {
            try {
                reader->length = length.convert_cast<size_t>();
            } catch (...) {
                // A length that is no count, such as undefined or -1, rejects the promise.
                return reader->fail(std::current_exception());
            }
            reader->readNext();
        },
        [reader](std::exception_ptr error) { reader->fail(error); });
    return reader->result.promise();
}

}  // namespace detail
}  // namespace FB
