// A script value: null, undefined, bool, numbers, texts, maps, lists and object references.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "APITypes.h"

namespace FB {

// Readable name of a type, as the C++ runtime's type information writes it.
std::string TypeName(const std::type_info& type);

struct bad_variant_cast : std::bad_cast {
    bad_variant_cast(const std::type_info& src, const std::type_info& dest);
    const char* what() const noexcept override { return message.c_str(); }

    std::string from;  // held type
    std::string to;    // requested type
    std::string message;
};

class variant;

namespace detail {
// A text held by a variant: shared by every copy and never changed, so that a parameter map
// copied for a worker or a continuation does not copy its data. One pointer wide, so that
// std::any keeps it in place.
class SharedText {
public:
    explicit SharedText(std::string&& text) : m_block(new Block{{1}, std::move(text)}) {}
    SharedText(const SharedText& other) noexcept : m_block(other.m_block) {
        m_block->count.fetch_add(1, std::memory_order_relaxed);
    }
    SharedText(SharedText&& other) noexcept : m_block(other.m_block) { other.m_block = nullptr; }
    SharedText& operator=(SharedText other) noexcept {
        std::swap(m_block, other.m_block);
        return *this;
    }
    ~SharedText() {
        if (m_block && m_block->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m_block;
    }
    const std::string& text() const { return m_block->text; }

private:
    struct Block {
        std::atomic<size_t> count;
        const std::string text;
    };
    Block* m_block;
};

// Conversion of a variant to T; specialised for every type a member can ask for.
template <class T, class Enable = void>
struct converter {
    static T convert(const variant& v);
};
}  // namespace detail

class variant {
public:
    variant() : m_value(FBVoid()) {}
    variant(const variant&) = default;
    variant(variant&&) noexcept = default;
    variant& operator=(const variant&) = default;
    variant& operator=(variant&&) noexcept = default;

    variant(std::nullptr_t) : m_value(FBNull()) {}
    variant(const char* text) : m_value(detail::SharedText(std::string(text ? text : ""))) {}
    variant(const std::string& text) : m_value(detail::SharedText(std::string(text))) {}
    variant(std::string&& text) : m_value(detail::SharedText(std::move(text))) {}
    variant(const wchar_t* text) : m_value(std::wstring(text ? text : L"")) {}
    variant(const std::shared_ptr<JSObject>& obj) : m_value(obj) {}
    variant(const std::shared_ptr<JSAPI>& obj) : m_value(obj) {}

    // A reference to a scriptable object is kept under its interface type, so that a
    // derived pointer converts like any other page or plug-in object.
    template <class U,
              std::enable_if_t<std::is_convertible_v<U*, JSObject*> && !std::is_same_v<U, JSObject>,
                               int> = 0>
    variant(const std::shared_ptr<U>& obj) : m_value(std::shared_ptr<JSObject>(obj)) {}
    template <class U, std::enable_if_t<std::is_convertible_v<U*, JSAPI*> &&
                                            !std::is_convertible_v<U*, JSObject*> &&
                                            !std::is_same_v<U, JSAPI>,
                                        int> = 0>
    variant(const std::shared_ptr<U>& obj) : m_value(std::shared_ptr<JSAPI>(obj)) {}

    template <class T, std::enable_if_t<!std::is_same_v<std::decay_t<T>, variant> &&
                                            !std::is_pointer_v<std::decay_t<T>> &&
                                            !std::is_same_v<std::decay_t<T>, std::nullptr_t>,
                                        int> = 0>
    variant(const T& value) : m_value(value) {}
    // Large values (a map or list of page data, bytes) are taken over, not copied.
    variant(VariantMap&& value) : m_value(std::move(value)) {}
    variant(VariantList&& value) : m_value(std::move(value)) {}
    variant(std::vector<unsigned char>&& value) : m_value(std::move(value)) {}

    const std::type_info& get_type() const {
        return m_value.type() == typeid(detail::SharedText) ? typeid(std::string) : m_value.type();
    }
    std::string typeName() const { return TypeName(get_type()); }

    template <class T>
    bool is_of_type() const {
        return get_type() == typeid(T);
    }
    bool empty() const { return is_of_type<FBVoid>(); }
    bool is_null() const { return is_of_type<FBNull>(); }

    // The held value itself; throws bad_variant_cast for any other type.
    template <class T>
    const T& cast() const {
        if constexpr (std::is_same_v<T, std::string>) {
            if (const auto* text = std::any_cast<detail::SharedText>(&m_value)) return text->text();
        }
        const T* p = std::any_cast<T>(&m_value);
        if (!p) throw bad_variant_cast(get_type(), typeid(T));
        return *p;
    }

    // The value converted to T by the script conversion rules.
    // The held map or list, taken out of the variant, which is left empty; throws
    // bad_variant_cast for any other type.
    template <class T>
    T take() {
        T* p = std::any_cast<T>(&m_value);
        if (!p) throw bad_variant_cast(get_type(), typeid(T));
        T value = std::move(*p);
        reset();
        return value;
    }

    template <class T>
    T convert_cast() const {
        return detail::converter<T>::convert(*this);
    }

    void reset() { m_value = FBVoid(); }

private:
    std::any m_value;
};

namespace detail {

template <class T, class Enable>
T converter<T, Enable>::convert(const variant& v) {
    return v.cast<T>();
}

template <>
struct converter<variant> {
    static variant convert(const variant& v) { return v; }
};

#define FB_DECLARE_CONVERTER(type)             \
    template <>                                \
    struct converter<type> {                   \
        static type convert(const variant& v); \
    }

FB_DECLARE_CONVERTER(bool);
FB_DECLARE_CONVERTER(char);
FB_DECLARE_CONVERTER(signed char);
FB_DECLARE_CONVERTER(unsigned char);
FB_DECLARE_CONVERTER(short);
FB_DECLARE_CONVERTER(unsigned short);
FB_DECLARE_CONVERTER(int);
FB_DECLARE_CONVERTER(unsigned int);
FB_DECLARE_CONVERTER(long);
FB_DECLARE_CONVERTER(unsigned long);
FB_DECLARE_CONVERTER(long long);
FB_DECLARE_CONVERTER(unsigned long long);
FB_DECLARE_CONVERTER(float);
FB_DECLARE_CONVERTER(double);
FB_DECLARE_CONVERTER(std::string);
FB_DECLARE_CONVERTER(std::wstring);
FB_DECLARE_CONVERTER(VariantMap);
FB_DECLARE_CONVERTER(VariantList);
FB_DECLARE_CONVERTER(JSObjectPtr);
FB_DECLARE_CONVERTER(JSAPIPtr);

#undef FB_DECLARE_CONVERTER

}  // namespace detail

// UTF-8 and wide text of the script bridge (wchar_t holds one code point).
std::string wstring_to_utf8(const std::wstring& text);
std::wstring utf8_to_wstring(const std::string& text);

}  // namespace FB
