// The request's SAX handlers. The depth counts open objects and arrays: 0
// before the request, 1 inside it (where keys name members), more inside a
// member's nested value, which only ever is a type mismatch.
#include "sshexec/helper/request_sax.h"

#include <limits>

#include "sshexec/base/secret.h"
#include "sshexec/helper/syntax_error.h"

namespace sshexec {

bool RequestReader::null() {
  // null leaves the field (or the whole request) as it is.
  return afterScalar();
}

bool RequestReader::boolean(bool val) {
  if (const RequestMember* m = current(MemberType::boolean, "boolean")) req_.*(m->boolean) = val;
  return afterScalar();
}

bool RequestReader::number_integer(number_integer_t val) {
  if (const RequestMember* m = current(MemberType::integer, "number")) req_.*(m->integer) = val;
  return afterScalar();
}

bool RequestReader::number_unsigned(number_unsigned_t val) {
  if (const RequestMember* m = current(MemberType::integer, "number")) {
    if (val > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      outOfRange(m, std::to_string(val));
    } else {
      req_.*(m->integer) = static_cast<int64_t>(val);
    }
  }
  return afterScalar();
}

bool RequestReader::number_float(number_float_t, const string_t& literal) {
  if (const RequestMember* m = current(MemberType::integer, "number")) {
    // The reader turns integers too large for 64 bits into floats; those
    // are out of range, while a fraction or exponent is the wrong type.
    if (literal.find_first_of(".eE") == std::string::npos) {
      outOfRange(m, literal);
    } else {
      mismatch(m, "number " + literal);
    }
  }
  return afterScalar();
}

bool RequestReader::string(string_t& val) {
  if (const RequestMember* m = current(MemberType::text, "string")) req_.*(m->text) = val;
  // The parser's own copy may hold a secret; it is ours to clear.
  zero(val);
  return afterScalar();
}

bool RequestReader::binary(binary_t&) { return afterScalar(); }

bool RequestReader::start_object(std::size_t) {
  if (depth_ == 0) {
    // The request itself.
  } else if (depth_ == 1) {
    startNested("object");
  }
  ++depth_;
  return true;
}

bool RequestReader::key(string_t& name) {
  if (depth_ != 1) return true;
  member_ = findRequestMember(name);
  valueOf_ = member_;
  pendingKey_ = name;
  if (!member_) setSemantic(errorf("unknown member %q", name));
  return true;
}

bool RequestReader::end_object() {
  --depth_;
  if (depth_ == 1) valueOf_ = nullptr;
  return true;
}

bool RequestReader::start_array(std::size_t) {
  if (depth_ == 0) {
    setSemantic(Error::make("type mismatch: cannot decode array into the request object"));
  } else if (depth_ == 1) {
    startNested("array");
  }
  ++depth_;
  return true;
}

bool RequestReader::end_array() {
  --depth_;
  if (depth_ == 1) valueOf_ = nullptr;
  return true;
}

bool RequestReader::parse_error(std::size_t byte, const std::string& token, const nlohmann::detail::exception& e) {
  syntax_ = syntaxError(body_, 0, byte, token, e, valueOf_ ? valueOf_->name : nullptr);
  return false;
}

// The member the next scalar belongs to, if it takes `type`. A scalar at
// the top level (anything but an object or null) is a type mismatch.
const RequestMember* RequestReader::current(MemberType type, const char* got) {
  if (depth_ == 0) {
    setSemantic(errorf("type mismatch: cannot decode %s into the request object", got));
    return nullptr;
  }
  if (depth_ != 1 || !member_) return nullptr;
  if (member_->type != type) {
    mismatch(member_, got);
    return nullptr;
  }
  return member_;
}

void RequestReader::startNested(const char* kind) {
  if (member_) mismatch(member_, kind);
  member_ = nullptr;
}

bool RequestReader::afterScalar() {
  if (depth_ == 1) member_ = valueOf_ = nullptr;
  return true;
}

void RequestReader::mismatch(const RequestMember* m, const std::string& got) {
  setSemantic(errorf("type mismatch: member %q takes %s, not %s", pendingKey_, typeName(m->type), got));
}

void RequestReader::outOfRange(const RequestMember*, const std::string& literal) {
  setSemantic(errorf("member %q: %s is out of the signed 64-bit range", pendingKey_, literal));
}

void RequestReader::setSemantic(Error err) {
  if (!semantic_) semantic_ = std::move(err);
}

bool AnyValue::string(string_t& s) {
  zero(s);
  return true;
}

bool AnyValue::key(string_t& name) {
  zero(name);
  return true;
}

bool AnyValue::parse_error(std::size_t byte, const std::string& token, const nlohmann::detail::exception& e) {
  err = syntaxError(body_, base_, byte, token, e, nullptr);
  return false;
}

}  // namespace sshexec
