/*
 * Reads one JSON text through nlohmann's event reader into a JsonNode tree, and turns such trees
 * into nlohmann values that can be dumped, compared or written as debug text. read_json hands a
 * TreeBuilder to the reader; the builder keeps the open arrays and objects on a stack and puts
 * each finished value into its parent. A callback that returns false ends the parse, and read_json
 * then works out from the builder's state which error text to give. JsonValue owns its nlohmann
 * value through a pointer and reads it through get.
 */
#include "client/stratum/json_value.h"

#include "common/os_error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace brenlow {

namespace {

// Builds a JsonNode tree from the reader's events, refusing nesting beyond the limit.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return attach(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = v;
    return attach(std::move(n));
  }
  // The reader sends integers with a minus sign here and those without one to number_unsigned. So
  // "-0" arrives as Signed 0, which still counts as non-negative.
  bool number_integer(number_integer_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Signed;
    n.signed_value = v;
    return attach(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.unsigned_value = v;
    return attach(std::move(n));
  }
  // An integer outside the 64-bit ranges also arrives here, for example 18446744073709551616; it
  // becomes a Float, so is_non_negative_integer refuses it.
  bool number_float(number_float_t v, const string_t&) {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.float_value = v;
    return attach(std::move(n));
  }
  // The reader allows its string to be moved from, which saves a copy.
  bool string(string_t& s) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.text = std::move(s);
    return attach(std::move(n));
  }
  // JSON text has no binary values, so this event comes only from nlohmann's binary formats.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  // Holds the name in the innermost object's slot until its value is attached. A nested object has
  // a slot of its own, so the outer name survives while the inner members are read.
  bool key(string_t& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() { return close(); }
  // Also receives numbers too large for a double, such as 1e999; that text has no line and column,
  // so reader_message only strips its bracketed prefix.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = reader_message(ex.what());
    return false;
  }

  bool depth_exceeded() const noexcept { return depth_exceeded_; }
  const std::string& error() const noexcept { return error_; }
  JsonNode take_root() { return std::move(root_); }

 private:
  // The check comes before the push: with 127 containers open the next bracket is refused, so the
  // stack never holds more than kMaxJsonDepth nodes.
  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      depth_exceeded_ = true;
      return false;
    }
    JsonNode n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    keys_.emplace_back();
    return true;
  }
  // The container leaves both stacks before it is attached, so that attach sees its parent on top,
  // or an empty stack when it was the outermost value.
  bool close() {
    JsonNode n = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return attach(std::move(n));
  }
  // With nothing open, the value is the root. In an object it takes the pending name, and the
  // moved-from slot is refilled by the next key event.
  bool attach(JsonNode n) {
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (stack_.back().kind == JsonNode::Kind::Array) {
      stack_.back().items.push_back(std::move(n));
    } else {
      stack_.back().members.emplace_back(std::move(keys_.back()), std::move(n));
    }
    return true;
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 5: what" becomes
  // "what at line 1 column 5".
  static std::string reader_message(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    constexpr std::string_view kAt = "parse error at line ";
    if (what.starts_with(kAt)) {
      std::string_view rest = what.substr(kAt.size());
      const auto comma = rest.find(", column ");
      const auto colon = rest.find(": ");
      // The order check keeps the length below from wrapping. In "1, column 5: what" the comma is
      // at 1 and the colon at 11, and ", column " is 9 characters long, so the column text has 11
      // - 1 - 9 = 1 character.
      if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
        const std::string_view line = rest.substr(0, comma);
        const std::string_view column = rest.substr(comma + 9, colon - comma - 9);
        return fmt::format("{} at line {} column {}", rest.substr(colon + 2), line, column);
      }
    }
    constexpr std::string_view kPlain = "parse error: ";
    if (what.starts_with(kPlain)) what.remove_prefix(kPlain.size());
    return std::string(what);
  }

  JsonNode root_;
  // Open containers, innermost last.
  std::vector<JsonNode> stack_;
  // Runs parallel to stack_, one slot for each open container; an array's slot stays unused.
  std::vector<std::string> keys_;
  std::string error_;
  bool depth_exceeded_ = false;
};

// Position of the bracket that opens nesting level kMaxJsonDepth + 1.
std::string depth_error(std::string_view text) {
  // Expects text that the reader refused for its depth. Everything before the offending bracket
  // was then well formed, so closing brackets cannot take the depth below zero.
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t column = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    // Counted before the character is looked at, so columns start at 1; they count bytes, not
    // characters. For 128 opening brackets on one line the loop stops at column 128.
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
      continue;
    }
    // Brackets inside strings are not nesting, and a quote after a backslash does not end the
    // string.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return fmt::format("recursion limit exceeded at line {} column {}", line, column);
}

// Recurses once per nesting level, which for trees from read_json is bounded by kMaxJsonDepth.
nlohmann::json to_nlohmann(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return nullptr;
    case JsonNode::Kind::Bool: return node.boolean;
    case JsonNode::Kind::Unsigned: return node.unsigned_value;
    case JsonNode::Kind::Signed: return node.signed_value;
    case JsonNode::Kind::Float: return node.float_value;
    case JsonNode::Kind::String: return node.text;
    case JsonNode::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node.items) out.push_back(to_nlohmann(item));
      return out;
    }
    case JsonNode::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning through the key lets a later duplicate overwrite an earlier one: {"a":1,"a":2}
      // becomes {"a":2}, in agreement with JsonNode::member.
      for (const auto& [key, value] : node.members) out[key] = to_nlohmann(value);
      return out;
    }
  }
  return nullptr;
}

// Appends to one shared string while recursing. {"b":[1,true],"a":null} gives Object {"a": Null,
// "b": Array [Number(1), Bool(true)]}, as nlohmann's object iterates in key order.
void append_debug(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "Null"; return;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out += "Number(";
      out += v.dump();
      out += ')';
      return;
    case nlohmann::json::value_t::string:
      out += "String(";
      out += debug_quote(v.get_ref<const std::string&>());
      out += ')';
      return;
    case nlohmann::json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(key);
        out += ": ";
        append_debug(out, item);
      }
      out += '}';
      return;
    }
    default: out += "Null"; return;
  }
}

}  // namespace

// Searches from the back so that the last duplicate is found first. The pointer refers into this
// node and lasts only while its members are left unchanged.
const JsonNode* JsonNode::member(std::string_view key) const noexcept {
  if (kind != Kind::Object) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Result<JsonNode> read_json(std::string_view text) {
  // The reader would skip a byte-order mark; JSON text does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return Error("expected value at line 1 column 1");
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (ok) return builder.take_root();
  // A refused bracket ends the parse without a parse_error event, so the builder has no text or
  // position for it and the input is scanned a second time.
  if (builder.depth_exceeded()) return Error(depth_error(text));
  if (builder.error().empty()) return Error("invalid JSON");
  return Error(builder.error());
}

JsonValue::JsonValue() : value_(std::make_unique<nlohmann::json>()) {}
JsonValue::JsonValue(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
JsonValue::JsonValue(const JsonNode& node) : value_(std::make_unique<nlohmann::json>(to_nlohmann(node))) {}
// Copies through get, so copying a moved-from value gives null instead of dereferencing an empty
// pointer.
JsonValue::JsonValue(const JsonValue& other) : value_(std::make_unique<nlohmann::json>(other.get())) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The new copy is complete before the old value is released, so a failed allocation leaves this
  // value as it was.
  if (this != &other) value_ = std::make_unique<nlohmann::json>(other.get());
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
// Defined here because the header only forward-declares nlohmann::json, and unique_ptr needs the
// complete type to delete it.
JsonValue::~JsonValue() = default;

const nlohmann::json& JsonValue::get() const noexcept {
  static const nlohmann::json null_value;
  return value_ ? *value_ : null_value;
}

// Compact, with non-ASCII text left unescaped. Invalid UTF-8 is replaced by U+FFFD, where the
// default handler would throw.
std::string JsonValue::dump() const { return get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string JsonValue::debug_text() const {
  std::string out;
  append_debug(out, get());
  return out;
}

// Follows nlohmann's comparison, so the numbers 1 and 1.0 are equal; a moved-from value equals
// null.
bool operator==(const JsonValue& a, const JsonValue& b) { return a.get() == b.get(); }

std::string debug_quote(std::string_view text) { return quoted_text(text); }

}  // namespace brenlow
