#pragma once
// Native values to google.protobuf.Value (ToValue), a Value's data type (TypeOf), action
// responses. ToValue supports, at compile time: nullptr/std::nullopt/std::monostate, bool, every
// integer width, float and double, text, sequences and fixed arrays, maps with any printable
// key, std::optional and std::variant, records that describe their public fields (see
// PROTOUTILS_RECORD below), the dynamic protoutils::Any, ready Value/Struct/ListValue, and a
// pointer (raw, shared or unique) followed once. Anything else does not compile.
//
// Null pointers: to a Value, Struct or ListValue they give an unset Value (the field it is put
// into stays unset); to anything else they give a null value.
// Plain character types (char, char8_t, ...) are rejected: a single character is ambiguous
// between text and number. Character arrays and char pointers are text.
// Map keys that print alike: the later entry in iteration order wins.

#include <algorithm>
#include <cctype>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include "common.pb.h"
#include "framework/kinds/type.h"
#include "gateway/gateway.pb.h"

namespace protoutils {

// One named field of a record, as listed by the record's Fields().
template <typename T>
struct FieldRef {
  std::string_view name;
  const T& value;
};
template <typename T>
FieldRef<T> Field(std::string_view name, const T& value) {
  return {name, value};
}

// A dynamically typed value: what decoded JSON or mixed lists hold.
struct Any {
  using List = std::vector<Any>;
  using Map = std::map<std::string, Any>;
  using Variant =
      std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, List, Map, google::protobuf::Value>;

  Variant v{nullptr};

  Any() = default;
  Any(std::nullptr_t) {}                   // NOLINT: implicit so that lists of mixed items read naturally
  Any(bool b) : v(b) {}                    // NOLINT
  template <std::signed_integral I>
    requires(!std::same_as<I, char>)
  Any(I i) : v(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool> && !std::same_as<U, char>)
  Any(U u) : v(static_cast<uint64_t>(u)) {}  // NOLINT
  Any(double d) : v(d) {}                    // NOLINT
  Any(float f) : v(static_cast<double>(f)) {}  // NOLINT
  Any(const char* s) : v(std::string(s)) {}    // NOLINT
  Any(std::string s) : v(std::move(s)) {}      // NOLINT
  Any(std::string_view s) : v(std::string(s)) {}  // NOLINT
  Any(List l) : v(std::move(l)) {}                // NOLINT
  Any(Map m) : v(std::move(m)) {}                 // NOLINT
  Any(google::protobuf::Value val) : v(std::move(val)) {}  // NOLINT
};

template <typename T>
google::protobuf::Value ToValue(const T& value);

namespace detail {

template <typename>
inline constexpr bool kUnsupported = false;

template <typename T>
inline constexpr bool kIsChar = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> ||
                                std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                                std::is_same_v<T, char32_t>;

template <typename T>
concept Text = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
               std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <typename T>
concept CharArray = std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !kIsChar<T>;

template <typename T>
concept HasFields = requires(const T& t) { t.Fields(); };
template <typename T>
concept HasAdlFields = requires(const T& t) { ToValueFields(t); };

template <typename T>
concept HasToValueMember = requires(const T& t) {
  { t.ToValue() } -> std::same_as<google::protobuf::Value>;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVariant : std::false_type {};
template <typename... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <typename T>
struct SmartPointee {};
template <typename T>
struct SmartPointee<std::shared_ptr<T>> {
  using type = T;
};
template <typename T, typename D>
struct SmartPointee<std::unique_ptr<T, D>> {
  using type = T;
};
template <typename T>
concept SmartPointer = requires { typename SmartPointee<T>::type; };

template <typename T>
concept Pointer = (std::is_pointer_v<T> && !Text<T> && !std::is_function_v<std::remove_pointer_t<T>>) ||
                  SmartPointer<T>;

template <typename T>
struct PointeeOf {
  using type = std::remove_cv_t<std::remove_pointer_t<T>>;
};
template <SmartPointer T>
struct PointeeOf<T> {
  using type = std::remove_cv_t<typename SmartPointee<T>::type>;
};

template <typename T>
concept MapLike = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <typename T>
concept ListLike = std::ranges::input_range<const T> && !MapLike<T> && !Text<T> && !CharArray<T>;

inline std::string Lower(std::string_view name) {
  std::string out(name);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

template <typename K>
std::string KeyText(const K& key) {
  if constexpr (Text<K>) {
    return std::string(key);
  } else if constexpr (CharArray<K>) {
    return std::string(key, strnlen(key, std::extent_v<K>));
  } else if constexpr (fmt::is_formattable<K>::value) {
    return fmt::format("{}", key);
  } else {
    static_assert(kUnsupported<K>, "Unknown value type: map key cannot be printed");
    return {};
  }
}

inline google::protobuf::Value Null() {
  google::protobuf::Value v;
  v.set_null_value(google::protobuf::NULL_VALUE);
  return v;
}

template <typename Tuple>
google::protobuf::Value RecordValue(const Tuple& fields) {
  google::protobuf::Value v;
  auto* s = v.mutable_struct_value();
  std::apply(
      [&](const auto&... f) { ((( *s->mutable_fields())[Lower(f.name)] = ToValue(f.value)), ...); }, fields);
  return v;
}

inline google::protobuf::Value AnyValue(const Any& a);

}  // namespace detail

// Native value to Value; see the top of this file for the kinds accepted.
template <typename T>
google::protobuf::Value ToValue(const T& value) {
  using google::protobuf::Value;
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t> ||
                std::is_same_v<T, std::monostate> || std::is_same_v<T, google::protobuf::NullValue>) {
    return detail::Null();
  } else if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (std::is_same_v<T, google::protobuf::Struct>) {
    Value v;
    *v.mutable_struct_value() = value;
    return v;
  } else if constexpr (std::is_same_v<T, google::protobuf::ListValue>) {
    Value v;
    *v.mutable_list_value() = value;
    return v;
  } else if constexpr (detail::Pointer<T>) {
    using P = typename detail::PointeeOf<T>::type;
    static_assert(!std::is_pointer_v<P> && !detail::SmartPointer<P>, "Unknown value type: a pointer to a pointer");
    if (value == nullptr) {
      if constexpr (std::is_same_v<P, Value> || std::is_same_v<P, google::protobuf::Struct> ||
                    std::is_same_v<P, google::protobuf::ListValue>) {
        return Value();
      } else {
        return detail::Null();
      }
    }
    return ToValue<P>(*value);
  } else if constexpr (std::is_same_v<T, bool>) {
    Value v;
    v.set_bool_value(value);
    return v;
  } else if constexpr (detail::Integer<T>) {
    Value v;
    v.set_number_value(static_cast<double>(value));
    return v;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    Value v;
    v.set_number_value(static_cast<double>(value));
    return v;
  } else if constexpr (std::is_enum_v<T>) {
    return ToValue(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, kinds::DataType>) {
    return ToValue(value.Int32());
  } else if constexpr (detail::Text<T>) {
    Value v;
    if constexpr (std::is_pointer_v<T>) {
      if (value == nullptr) return detail::Null();
    }
    v.set_string_value(std::string(value));
    return v;
  } else if constexpr (detail::CharArray<T>) {
    Value v;
    v.set_string_value(std::string(value, strnlen(value, std::extent_v<T>)));
    return v;
  } else if constexpr (std::is_same_v<T, Any>) {
    return detail::AnyValue(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? ToValue(*value) : detail::Null();
  } else if constexpr (detail::IsVariant<T>::value) {
    return std::visit([](const auto& item) { return ToValue(item); }, value);
  } else if constexpr (detail::HasToValueMember<T>) {
    return value.ToValue();
  } else if constexpr (detail::HasFields<T>) {
    return detail::RecordValue(value.Fields());
  } else if constexpr (detail::HasAdlFields<T>) {
    return detail::RecordValue(ToValueFields(value));
  } else if constexpr (detail::MapLike<T>) {
    Value v;
    auto* s = v.mutable_struct_value();
    for (const auto& [k, item] : value) (*s->mutable_fields())[detail::KeyText(k)] = ToValue(item);
    return v;
  } else if constexpr (detail::ListLike<T>) {
    using Item = std::remove_cvref_t<std::ranges::range_value_t<const T>>;
    Value v;
    auto* l = v.mutable_list_value();
    for (const auto& item : value) *l->add_values() = ToValue<Item>(item);
    return v;
  } else {
    static_assert(detail::kUnsupported<T>, "Unknown value type");
    return Value();
  }
}

namespace detail {
inline google::protobuf::Value AnyValue(const Any& a) {
  return std::visit([](const auto& item) { return ToValue(item); }, a.v);
}
}  // namespace detail

// string 9, list 13, number 12 (always float64), struct 14, bool 10, null or unset 0.
kinds::DataType TypeOf(const google::protobuf::Value& v);

google::protobuf::Struct NewStruct();

// id = (thing_id, action); actionExecuted = encoded ActionExecuted stamped now.
gateway::ActionResponse ActionResponse(uint64_t thing_id, const std::string& action_id, const std::string& action,
                                       api::ResponseStatus status, const google::protobuf::Value& output);
// As above; a null `output` leaves the output unset (an action that came without input).
gateway::ActionResponse ActionResponse(uint64_t thing_id, const std::string& action_id, const std::string& action,
                                       api::ResponseStatus status, const google::protobuf::Value* output);

}  // namespace protoutils

// Inside a record's body, lists the public fields ToValue converts, in order:
//   struct Reading { std::string Name; double Value; PROTOUTILS_RECORD(Name, Value) };
// Field names are lower-cased with no separators ("ThingId" gives "thingid").
#define PROTOUTILS_RECORD(...) \
  auto Fields() const { return std::make_tuple(PROTOUTILS_DETAIL_FOR_EACH(PROTOUTILS_DETAIL_FIELD, __VA_ARGS__)); }

#define PROTOUTILS_DETAIL_FIELD(f) ::protoutils::Field(#f, f)
#define PROTOUTILS_DETAIL_EXPAND(...) __VA_ARGS__
#define PROTOUTILS_DETAIL_FOR_EACH(m, ...) \
  __VA_OPT__(PROTOUTILS_DETAIL_EXPAND(PROTOUTILS_DETAIL_FE_1(m, __VA_ARGS__)))
#define PROTOUTILS_DETAIL_FE_1(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_2(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_2(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_3(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_3(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_4(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_4(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_5(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_5(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_6(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_6(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_7(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_7(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_8(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_8(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_9(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_9(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_10(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_10(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_11(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_11(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_12(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_12(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_13(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_13(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_14(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_14(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_15(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_15(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_16(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_16(m, a, ...) m(a) __VA_OPT__(, PROTOUTILS_DETAIL_FE_OVERFLOW(m, __VA_ARGS__))
#define PROTOUTILS_DETAIL_FE_OVERFLOW(m, ...) static_assert(false, "PROTOUTILS_RECORD takes at most 16 fields")
