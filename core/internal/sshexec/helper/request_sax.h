// The two SAX handlers of the request reader: RequestReader fills a
// HelperRequest straight from the JSON reader's events, so no DOM copy of a
// passphrase or key is ever built; AnyValue accepts any well-formed value and
// is used to classify what follows the request. Both clear every string the
// reader hands them and report syntax errors through syntaxError.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sshexec/base/errors.h"
#include "sshexec/helper/request.h"
#include "sshexec/helper/request_members.h"

namespace sshexec {

// Fills a HelperRequest from the events of one JSON value, checking each
// member's type as it arrives. Type and member errors do not stop the parse:
// a syntax error anywhere in the value takes precedence, as the value must be
// well-formed before its content is judged.
class RequestReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `body` is the whole text being parsed, for error positions; both must
  // outlive the reader.
  RequestReader(HelperRequest& req, std::string_view body) : req_(req), body_(body) {}

  // The syntax error if there was one, else the first type or member error,
  // else success.
  Error result() const { return syntax_ ? syntax_ : semantic_; }

  bool null() override;
  bool boolean(bool val) override;
  bool number_integer(number_integer_t val) override;
  bool number_unsigned(number_unsigned_t val) override;
  bool number_float(number_float_t, const string_t& literal) override;
  bool string(string_t& val) override;
  bool binary(binary_t&) override;
  bool start_object(std::size_t) override;
  bool key(string_t& name) override;
  bool end_object() override;
  bool start_array(std::size_t) override;
  bool end_array() override;
  bool parse_error(std::size_t byte, const std::string& token, const nlohmann::detail::exception& e) override;

 private:
  const RequestMember* current(MemberType type, const char* got);
  void startNested(const char* kind);
  bool afterScalar();
  void mismatch(const RequestMember* m, const std::string& got);
  void outOfRange(const RequestMember*, const std::string& literal);
  void setSemantic(Error err);

  HelperRequest& req_;
  std::string_view body_;
  int depth_ = 0;
  const RequestMember* member_ = nullptr;
  // The known member whose value is being read (also inside a nested value
  // that member_ has already given up on); syntax errors name it.
  const RequestMember* valueOf_ = nullptr;
  std::string pendingKey_;
  Error syntax_;
  Error semantic_;
};

// Accepts any well-formed value; `err` is its syntax error, if any.
class AnyValue final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Parses `body` from `base` on; `body` must outlive the handler.
  AnyValue(std::string_view body, std::size_t base) : body_(body), base_(base) {}
  Error err;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& s) override;
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t& name) override;
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t byte, const std::string& token, const nlohmann::detail::exception& e) override;

 private:
  std::string_view body_;
  std::size_t base_;
};

}  // namespace sshexec
