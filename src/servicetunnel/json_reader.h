#pragma once

// Reading the first JSON value of a body into a tree, as the command center's records need it.
//
// The tree keeps object members in input order, duplicates included, so that decoding applies
// them one after the other and the last spelling of a key wins, whatever its case.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zorlin::servicetunnel::json {

struct Member;

struct Value {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;            // negative integers
  std::uint64_t unsigned_integer = 0;  // the others
  std::string text;                    // a string's contents, or a fractional number's literal
  std::vector<Value> items;
  // Not pairs: std::pair may not hold the incomplete Value (clang's checks refuse it).
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Value value;
};

// "null", "boolean", "number", "string", "array" or "object", for error texts.
std::string_view KindName(Value::Kind kind);

// Parses the first JSON value of body; whatever follows it is ignored, garbage included. Invalid
// UTF-8 and unpaired surrogate escapes inside strings read as U+FFFD; a value nested too deep
// fails.
util::Result<Value> ParseFirstValue(std::string_view body);

}  // namespace zorlin::servicetunnel::json
