// JSON records the way the registration API and the configuration file expect them: members in
// declaration order, <, > and & written as \u003c \u003e \u0026; decoding that matches keys
// exactly or else case-insensitively, ignores unknown keys, keeps a field on null or absence and
// fails on a value of the wrong JSON type.
//
// A record describes itself once for both directions:
//   static constexpr const char* kTypeName = "models.Peer";
//   template <class V> void Describe(V& v) { v("public_key", PublicKey); v.omitempty("name", Name);
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include "internal/result.hpp"

namespace ravik::internal::json {

using Json = nlohmann::ordered_json;

// Parses the whole text as one JSON value.
Result<Json> Parse(std::string_view text);
// Parses the first JSON value of the text; what follows it is not examined.
Result<Json> ParseFirst(std::string_view text);

// Appends s as a JSON string with the escaping above.
void AppendString(std::string& out, std::string_view s);

template <class T>
concept Record = requires(T& t) {
  T::kTypeName;
};

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
std::string GoTypeName() {
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int64";
  else if constexpr (is_vector<T>::value)
    return "[]" + GoTypeName<typename T::value_type>();
  else
    return T::kTypeName;
}

std::string JsonKind(const Json& j);

struct Ctx {
  std::string top;   // the outermost record's short name
  std::string path;  // dotted JSON path of the field being decoded
};

Error TypeError(const Json& j, const Ctx& ctx, const std::string& goType);

template <class T>
Result<void> DecodeValue(const Json& j, T& out, const Ctx& ctx);

template <class R>
Result<void> DecodeRecord(const Json& j, R& out, const Ctx& ctx);

// Finds the member of a record that a JSON key names and decodes the value into it.
template <bool Fold>
struct FieldSetter {
  std::string_view key;
  const Json* value;
  const Ctx* ctx;
  bool found = false;
  Result<void> result{};

  template <class M>
  void operator()(std::string_view name, M& member) {
    if (found) return;
    if (Fold ? !boost::beast::iequals(name, key) : name != key) return;
    found = true;
    Ctx sub{ctx->top, ctx->path.empty() ? std::string(name) : ctx->path + "." + std::string(name)};
    result = DecodeValue(*value, member, sub);
  }
  template <class M>
  void omitempty(std::string_view name, M& member) {
    (*this)(name, member);
  }
};

template <class T>
Result<void> DecodeValue(const Json& j, T& out, const Ctx& ctx) {
  if (j.is_null()) {
    if constexpr (is_vector<T>::value) out.clear();
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError(j, ctx, "string");
    out = j.template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return TypeError(j, ctx, "bool");
    out = j.template get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!j.is_number_integer()) return TypeError(j, ctx, "int64");
    if (j.is_number_unsigned() && j.template get<uint64_t>() > INT64_MAX)
      return TypeError(j, ctx, "int64");
    out = j.template get<int64_t>();
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return TypeError(j, ctx, GoTypeName<T>());
    out.assign(j.size(), typename T::value_type{});
    for (size_t i = 0; i < j.size(); ++i) {
      if (auto r = DecodeValue(j[i], out[i], ctx); !r) return r;
    }
  } else {
    return DecodeRecord(j, out, ctx);
  }
  return {};
}

template <class R>
Result<void> DecodeRecord(const Json& j, R& out, const Ctx& ctx) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(j, ctx, GoTypeName<R>());
  for (auto it = j.begin(); it != j.end(); ++it) {
    FieldSetter<false> exact{it.key(), &it.value(), &ctx};
    out.Describe(exact);
    if (exact.found) {
      if (!exact.result) return exact.result;
      continue;
    }
    FieldSetter<true> folded{it.key(), &it.value(), &ctx};
    out.Describe(folded);
    if (folded.found && !folded.result) return folded.result;
  }
  return {};
}

struct Encoder {
  std::string& out;
  std::string indent;  // empty: compact
  int depth = 0;
  bool first = true;

  void Newline() {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  }
  void Key(std::string_view name) {
    if (!first) out += ',';
    first = false;
    if (!indent.empty()) Newline();
    AppendString(out, name);
    out += indent.empty() ? ":" : ": ";
  }
  template <class M>
  void operator()(std::string_view name, const M& member) {
    Key(name);
    Value(member);
  }
  template <class M>
  void omitempty(std::string_view name, const M& member) {
    if (member == M{}) return;
    (*this)(name, member);
  }
  template <class M>
  void Value(const M& v) {
    if constexpr (std::is_same_v<M, std::string>) {
      AppendString(out, v);
    } else if constexpr (std::is_same_v<M, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<M, int64_t>) {
      out += std::to_string(v);
    } else if constexpr (is_vector<M>::value) {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      ++depth;
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        if (!indent.empty()) Newline();
        Value(v[i]);
      }
      --depth;
      if (!indent.empty()) Newline();
      out += ']';
    } else {
      out += '{';
      const bool saved = first;
      first = true;
      ++depth;
      const_cast<M&>(v).Describe(*this);
      --depth;
      if (!first && !indent.empty()) Newline();
      first = saved;
      out += '}';
    }
  }
};

}  // namespace detail

// Decodes a parsed value into a record (object or null only).
template <Record R>
Result<void> Decode(const Json& j, R& out) {
  std::string name = R::kTypeName;
  if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  return detail::DecodeRecord(j, out, detail::Ctx{name, ""});
}

// Compact encoding, members in declaration order.
template <Record R>
std::string Marshal(const R& r) {
  std::string out;
  detail::Encoder{out}.Value(r);
  return out;
}

// Indented encoding (one member per line), without a final line feed.
template <Record R>
std::string MarshalIndent(const R& r, std::string indent) {
  std::string out;
  detail::Encoder{out, std::move(indent)}.Value(r);
  return out;
}

}  // namespace ravik::internal::json
