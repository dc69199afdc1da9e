#include "base/request.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace quillet {

namespace {

enum class Field { id, op, source, start, end, kind, point, at, out, sampleFps, target, other };
enum class Type { string, number, numbers, none };

constexpr std::size_t FIELD_COUNT = static_cast<std::size_t>(Field::other) + 1;
// The parser's error number for a number beyond the range of a 64-bit float.
constexpr int NUMBER_OVERFLOW = 406;

Field fieldNamed(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, Field>, 11> NAMES{{
      {"id", Field::id},
      {"op", Field::op},
      {"source", Field::source},
      {"start", Field::start},
      {"end", Field::end},
      {"kind", Field::kind},
      {"point", Field::point},
      {"at", Field::at},
      {"out", Field::out},
      {"sampleFps", Field::sampleFps},
      {"target", Field::target},
  }};
  for (const auto& [name, field] : NAMES) {
    if (name == key) return field;
  }
  return Field::other;
}

Type typeOf(Field field) {
  switch (field) {
    case Field::id:
    case Field::op:
    case Field::source:
    case Field::kind:
    case Field::out:
    case Field::target:
      return Type::string;
    case Field::start:
    case Field::end:
    case Field::at:
    case Field::sampleFps:
      return Type::number;
    case Field::point:
      return Type::numbers;
    case Field::other:
      break;
  }
  return Type::none;
}

// Decodes the request straight from the parser's events instead of building a document: values
// of keys that are not listed are only checked for syntax, so a huge or deeply nested value costs
// no memory beyond the line itself and no recursion.
class RequestDecoder : public nlohmann::json_sax<Json> {
 public:
  std::optional<Request> result() {
    if (!id_ || !op_) return std::nullopt;
    for (bool wrong : wrongType_) {
      if (wrong) return std::nullopt;
    }
    request_.id = std::move(*id_);
    request_.op = std::move(*op_);
    return std::move(request_);
  }

  bool null() override { return scalar(std::nullopt, Type::none); }
  bool boolean(bool) override { return scalar(std::nullopt, Type::none, false); }
  bool number_integer(number_integer_t value) override {
    return number(static_cast<double>(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return number(static_cast<double>(value));
  }
  bool number_float(number_float_t value, const string_t&) override { return number(value); }
  bool string(string_t& value) override {
    if (depth_ == 0) return false;
    if (inPoint()) return markWrong(Field::point);
    if (depth_ != 1) return true;
    if (typeOf(field_) == Type::string) {
      stringField(field_) = std::move(value);
    } else if (field_ != Field::other) {
      markWrong(field_);
    }
    return true;
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (inPoint()) markWrong(Field::point);
    if (depth_ == 1 && field_ != Field::other) markWrong(field_);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    // A repeated key replaces the earlier value, type errors included.
    field_ = fieldNamed(name);
    wrongType_[static_cast<std::size_t>(field_)] = false;
    clear(field_);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    if (inPoint()) markWrong(Field::point);
    if (depth_ == 1) {
      if (field_ == Field::point) {
        collectingPoint_ = true;
        point_.clear();
      } else if (field_ != Field::other) {
        markWrong(field_);
      }
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1 && collectingPoint_) {
      collectingPoint_ = false;
      if (!wrongType_[static_cast<std::size_t>(Field::point)]) request_.point = std::move(point_);
      point_.clear();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    overflow_ = error.id == NUMBER_OVERFLOW;
    return false;
  }

  // Whether parsing stopped at a number beyond the range of a 64-bit float.
  bool overflowed() const { return overflow_; }

 private:
  bool inPoint() const { return collectingPoint_ && depth_ == 2; }

  bool markWrong(Field field) {
    wrongType_[static_cast<std::size_t>(field)] = true;
    return true;
  }

  bool number(double value) {
    if (depth_ == 0) return false;
    if (inPoint()) {
      point_.push_back(value);
      return true;
    }
    return scalar(value, Type::number);
  }

  // A scalar other than a string: null (absent), a boolean (never a listed type) or a number.
  bool scalar(std::optional<double> value, Type type, bool isNull = true) {
    if (depth_ == 0) return false;
    if (inPoint()) return markWrong(Field::point);
    if (depth_ != 1 || field_ == Field::other) return true;
    if (type == Type::none && isNull) return true;  // null leaves the field absent
    if (type == Type::number && typeOf(field_) == Type::number) {
      numberField(field_) = *value;
    } else {
      markWrong(field_);
    }
    return true;
  }

  std::optional<std::string>& stringField(Field field) {
    switch (field) {
      case Field::id:
        return id_;
      case Field::op:
        return op_;
      case Field::source:
        return request_.source;
      case Field::kind:
        return request_.kind;
      case Field::out:
        return request_.out;
      default:
        return request_.target;
    }
  }

  std::optional<double>& numberField(Field field) {
    switch (field) {
      case Field::start:
        return request_.start;
      case Field::end:
        return request_.end;
      case Field::at:
        return request_.at;
      default:
        return request_.sampleFps;
    }
  }

  void clear(Field field) {
    switch (typeOf(field)) {
      case Type::string:
        stringField(field).reset();
        break;
      case Type::number:
        numberField(field).reset();
        break;
      case Type::numbers:
        request_.point.reset();
        break;
      case Type::none:
        break;
    }
  }

  Request request_;
  std::optional<std::string> id_;
  std::optional<std::string> op_;
  std::array<bool, FIELD_COUNT> wrongType_{};
  std::vector<double> point_;
  bool collectingPoint_ = false;
  std::uint64_t depth_ = 0;  // 1 inside the request object
  Field field_ = Field::other;
  bool overflow_ = false;
};

// Length of the JSON number at the start of `text` by the grammar's longest match, 0 when none.
std::size_t numberLength(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

// The parser refuses a number beyond the range of a 64-bit float outright, even as the value of a
// key that is not listed. This copy of the line has every such number outside strings replaced
// by `true` padded with spaces: a key that is not listed ignores it like any value, and a listed
// key, which never takes a boolean, still makes the line unreadable. Numbers are cut exactly as
// the parser cuts them and replaced by a whole token, so no line becomes well-formed that was not.
std::string withOverflowsAsBooleans(std::string_view line) {
  std::string copy(line);
  std::size_t i = 0;
  while (i < copy.size()) {
    const char c = copy[i];
    if (c == '"') {
      for (++i; i < copy.size() && copy[i] != '"'; ++i) {
        if (copy[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t length = numberLength(std::string_view(copy).substr(i));
      if (length == 0) {
        ++i;
        continue;
      }
      // The same conversion as the parser's own; the process keeps the "C" locale.
      if (length > 4 && std::isinf(std::strtod(copy.substr(i, length).c_str(), nullptr))) {
        copy.replace(i, length, std::string("true").append(length - 4, ' '));
      }
      i += length;
    } else {
      ++i;
    }
  }
  return copy;
}

std::optional<Request> decode(const std::string& line, bool& overflowed) {
  RequestDecoder decoder;
  try {
    if (!Json::sax_parse(line, &decoder)) {
      overflowed = decoder.overflowed();
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return decoder.result();
}

}  // namespace

std::optional<Request> decodeRequest(const std::string& line) {
  // The parser would skip a byte order mark, but only JSON white space may surround the object.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser takes a NUL byte for the end of its input and would ignore whatever follows. JSON
  // allows none anywhere: inside a string it must be escaped.
  if (line.find('\0') != std::string::npos) return std::nullopt;
  bool overflowed = false;
  std::optional<Request> request = decode(line, overflowed);
  if (!request && overflowed) request = decode(withOverflowsAsBooleans(line), overflowed);
  return request;
}

}  // namespace quillet
