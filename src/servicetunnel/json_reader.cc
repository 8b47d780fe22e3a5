#include "servicetunnel/json_reader.h"

#include <cstddef>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace zorlin::servicetunnel::json {

namespace {

using util::ValidRuneLength;

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// Deep enough for anything the command center sends; the bound keeps a hostile body from
// exhausting the stack when the tree is torn down.
constexpr std::size_t kMaxDepth = 10000;

// SAX handler for nlohmann's parser that builds a Value.
class TreeBuilder {
public:
  using Json = nlohmann::json;

  explicit TreeBuilder(Value& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() { return Add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::kBool;
    v.boolean = b;
    return Add(std::move(v));
  }
  bool number_integer(Json::number_integer_t n) {
    Value v;
    v.kind = Value::Kind::kInt;
    v.integer = n;
    return Add(std::move(v));
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::kUint;
    v.unsigned_integer = n;
    return Add(std::move(v));
  }
  bool number_float(Json::number_float_t /*n*/, const Json::string_t& literal) {
    Value v;
    v.kind = Value::Kind::kFloat;
    v.text = literal;
    return Add(std::move(v));
  }
  bool string(Json::string_t& s) {
    Value v;
    v.kind = Value::Kind::kString;
    v.text = std::move(s);
    return Add(std::move(v));
  }
  bool binary(Json::binary_t& /*b*/) {
    error_ = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t /*elements*/) { return Open(Value::Kind::kObject); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t /*elements*/) { return Open(Value::Kind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Json::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads well.
    std::string_view what = ex.what();
    if (const auto pos = what.find("] ");
        !what.empty() && what.front() == '[' && pos != std::string_view::npos) {
      what.remove_prefix(pos + 2);
    }
    // The library quotes the token it was reading, which may be the private key itself (a key
    // with a raw line feed in it is the token that fails); its length is all that is kept.
    constexpr std::string_view kLastRead = "; last read: '";
    if (const auto at = what.find(kLastRead); at != std::string_view::npos) {
      const std::size_t token = what.size() - at - kLastRead.size() - (what.ends_with('\'') ? 1 : 0);
      error_ = std::string(what.substr(0, at)) + "; last read: a token of " +
               std::to_string(token) + " bytes";
    } else {
      error_ = std::string(what);
    }
    return false;
  }

private:
  // Places v in the innermost open container, or at the root; returns where it now lives.
  Value* Place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.kind == Value::Kind::kArray) {
      top.items.push_back(std::move(v));
      return &top.items.back();
    }
    top.members.emplace_back(std::move(key_), std::move(v));
    return &top.members.back().value;
  }

  bool Add(Value&& v) {
    Place(std::move(v));
    return true;
  }

  bool Open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "nested more than " + std::to_string(kMaxDepth) + " levels deep";
      return false;
    }
    Value v;
    v.kind = kind;
    // Pointers into vectors stay valid: a container only grows while it is the innermost one.
    stack_.push_back(Place(std::move(v)));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the \uXXXX escape whose backslash is at s[i], or -1.
long EscapedUnit(std::string_view s, std::size_t i) {
  if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return -1;
    const char c = s[k];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The JSON parser refuses invalid UTF-8 and unpaired surrogate escapes inside strings; the
// command center's texts are carried, not interpreted, so such bytes become U+FFFD instead of
// losing the whole configuration. Returns nullopt when the body needs no change. Outside strings
// invalid bytes are replaced too, which leaves them a syntax error.
std::optional<std::string> RepairText(std::string_view body) {
  std::optional<std::string> fixed;
  auto replace = [&](std::size_t at, std::string_view replacement) {
    if (!fixed) fixed.emplace(body.substr(0, at));
    fixed->append(replacement);
  };
  bool in_string = false;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    const auto uc = static_cast<unsigned char>(c);
    if (uc >= 0x80) {
      const std::size_t n = ValidRuneLength(body, i);
      if (n == 0) {
        replace(i, kReplacementUTF8);
        ++i;
        continue;
      }
      if (fixed) fixed->append(body.substr(i, n));
      i += n;
      continue;
    }
    if (in_string && c == '\\') {
      const long unit = EscapedUnit(body, i);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        const long next = EscapedUnit(body, i + 6 <= body.size() ? i + 6 : body.size());
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
          if (fixed) fixed->append(body.substr(i, 12));
          i += 12;
        } else {
          replace(i, "\\ufffd");
          i += 6;
        }
        continue;
      }
      // Any other escape: copy the backslash and the escaped character together, so an
      // escaped quote does not end the string.
      const std::size_t n = i + 1 < body.size() ? 2 : 1;
      if (fixed) fixed->append(body.substr(i, n));
      i += n;
      continue;
    }
    if (c == '"') in_string = !in_string;
    if (fixed) *fixed += c;
    ++i;
  }
  return fixed;
}

}  // namespace

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "boolean";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kFloat: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  return "value";
}

util::Result<Value> ParseFirstValue(std::string_view body) {
  const std::optional<std::string> repaired = RepairText(body);
  const std::string_view text = repaired ? std::string_view(*repaired) : body;
  Value root;
  TreeBuilder builder(root);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/false);
  if (!ok) {
    return util::Fail("invalid JSON: " + builder.error());
  }
  return root;
}

}  // namespace zorlin::servicetunnel::json
