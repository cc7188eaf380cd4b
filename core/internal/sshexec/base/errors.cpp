// Error construction, formatting and recognition.
#include "sshexec/base/errors.h"

#include <cstring>

#include "sshexec/base/text.h"

namespace sshexec {

// Success has no node, so the reference returned points to a function-local static empty string
// that lives for the whole program.
const std::string& Error::message() const noexcept {
  static const std::string emptyText;
  return node_ ? node_->text : emptyText;
}

Error Error::make(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::fromErrno(int code) {
  auto node = std::make_shared<Node>();
  // strerror is not thread-safe in general; strerror_r (GNU or XSI flavour)
  // is, and both forms are handled by the overloads below.
  char buf[256] = {};
  // The return type of strerror_r picks the overload. The XSI form returns an int that is 0 on
  // success and fills buf. The GNU form returns a char* that may or may not point into buf.
  struct Pick {
    static const char* text(int r, const char* b) { return r == 0 ? b : nullptr; }      // XSI
    static const char* text(const char* r, const char*) { return r; }                  // GNU
  };
  const char* msg = Pick::text(strerror_r(code, buf, sizeof buf), buf);
  // A failed lookup or an empty text falls back to the number, for example "errno 1234".
  std::string text = msg && *msg ? msg : "errno " + std::to_string(code);
  // The system's texts are sentences ("No such file or directory"); inside a
  // message they read as a clause.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    // Only the first letter is lowered, so "No such file" becomes "no such file". A text opening
    // with two capitals, such as an acronym, is left as it is.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  node->text = std::move(text);
  // errorIsErrno matches on this field, and only errors built here set it.
  node->sysCode = code;
  return Error(std::move(node));
}

Error Error::withCauses(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->causes = std::move(causes);
  return Error(std::move(node));
}

// Success members are dropped before joining. join({a, Error(), b}) yields the text "a\nb" with
// causes a and b.
Error Error::join(std::vector<Error> members) {
  std::vector<Error> present;
  for (auto& m : members) {
    if (m) present.push_back(std::move(m));
  }
  if (present.empty()) return Error();
  std::string text;
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (i) text += '\n';
    text += present[i].message();
  }
  return withCauses(std::move(text), std::move(present));
}

// The new node repeats err's text and lists err and marker as causes, so errorIs finds either of
// them through it.
Error withMarker(const Error& err, const Error& marker) {
  if (!err) return err;
  return Error::withCauses(err.message(), {err, marker});
}

bool errorIs(const Error& err, const Error& target) noexcept {
  // Two successes match each other; a success and a failure never match.
  if (!err || !target) return !err && !target;
  if (err.node_ == target.node_) return true;
  for (const Error& cause : err.node_->causes) {
    if (errorIs(cause, target)) return true;
  }
  return false;
}

bool errorIsErrno(const Error& err, int code) noexcept {
  if (!err) return false;
  // A sysCode of 0 means no system code, so asking for code 0 never matches.
  if (err.node_->sysCode != 0 && err.node_->sysCode == code) return true;
  for (const Error& cause : err.node_->causes) {
    if (errorIsErrno(cause, code)) return true;
  }
  return false;
}

Error formatError(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string text;
  std::vector<Error> causes;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A '%' at the very end of the format has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      text += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      text += '%';
      continue;
    }
    // Too few arguments print, for example, "%!s(MISSING)". Surplus arguments are ignored.
    if (next == args.end()) {
      text += "%!";
      text += verb;
      text += "(MISSING)";
      continue;
    }
    const FormatArg& arg = *next++;
    switch (verb) {
      case 's':
      case 'q':
        if (arg.kind_ == FormatArg::Kind::text) {
          text += verb == 'q' ? quote(arg.text_) : std::string(arg.text_);
        } else if (arg.kind_ == FormatArg::Kind::error) {
          text += verb == 'q' ? quote(arg.err_->message()) : arg.err_->message();
        } else {
          text += "%!";
          text += verb;
          text += "(BADTYPE)";
        }
        break;
      case 'd':
        if (arg.kind_ == FormatArg::Kind::integer) {
          text += std::to_string(arg.int_);
        } else if (arg.kind_ == FormatArg::Kind::unsignedInteger) {
          text += std::to_string(arg.uint_);
        } else {
          text += "%!d(BADTYPE)";
        }
        break;
      case 'w':
        if (arg.kind_ == FormatArg::Kind::error) {
          if (*arg.err_) {
            text += arg.err_->message();
            causes.push_back(*arg.err_);
          } else {
            text += "none";
          }
        } else {
          text += "%!w(BADTYPE)";
        }
        break;
      default:
        text += "%!";
        text += verb;
        text += "(BADVERB)";
    }
  }
  // The result is always a failure, even when no %w added a cause, because withCauses always
  // builds a node.
  return Error::withCauses(std::move(text), std::move(causes));
}

}  // namespace sshexec
