#include "commons/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "commons/base/duration.h"

namespace commons {
namespace {

// Decodes one UTF-8 sequence at the front of `s`; an invalid byte decodes as itself with ok false.
struct Rune {
  uint32_t code;
  size_t size;
  bool ok;
};

Rune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || n > 4 || s.size() < n) return {c, 1, false};
  uint32_t code = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {c, 1, false};
    code = (code << 6) | (b(i) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kMin[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {c, 1, false};
  }
  return {code, n, true};
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `runes` characters of `s`.
std::string_view CutRunes(std::string_view s, int runes) {
  if (runes < 0) return s;
  size_t i = 0;
  for (int r = 0; r < runes && i < s.size(); ++r) i += DecodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

void AppendRuneUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void AppendQuoted(std::string& out, std::string_view text, char quote) {
  out += quote;
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text.substr(i));
    std::string_view bytes = text.substr(i, r.size);
    i += r.size;
    if (!r.ok) {
      out += "\\x";
      AppendHex(out, r.code, 2);
      continue;
    }
    if (r.code == static_cast<uint32_t>(quote) || r.code == '\\') {
      out += '\\';
      out += bytes;
      continue;
    }
    switch (r.code) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r.code < 0x20 || r.code == 0x7F) {
      out += "\\x";
      AppendHex(out, r.code, 2);
    } else if (r.code >= 0x80 && r.code < 0xA0) {
      out += "\\u";
      AppendHex(out, r.code, 4);
    } else {
      out += bytes;
    }
  }
  out += quote;
}

// %v (and shortest %g) of a float: shortest round-trip digits, exponent form when the
// decimal exponent is below -4 or at least 6 (or the precision, when one is given).
void AppendGeneralFloat(std::string& out, double v, int precision) {
  char buf[64];
  if (precision >= 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general,
                           precision == 0 ? 1 : precision);
    out.append(buf, r.ptr);
    return;
  }
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  if (auto e = s.find('e'); e != std::string_view::npos) {
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  }
  if (exp < -4 || exp >= 6) {
    out += s;
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

void AppendFloat(std::string& out, double v, const FormatSpec& spec) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (spec.plus && !std::signbit(v)) out += '+';
  char buf[512];
  switch (spec.verb) {
    case 'f':
    case 'F': {
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed,
                             spec.precision < 0 ? 6 : spec.precision);
      out.append(buf, r.ptr);
      return;
    }
    case 'e':
    case 'E': {
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                             spec.precision < 0 ? 6 : spec.precision);
      std::string s(buf, r.ptr);
      if (spec.verb == 'E')
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += s;
      return;
    }
    default:
      AppendGeneralFloat(out, v, spec.precision);
  }
}

template <class I>
void AppendInteger(std::string& out, I v, const FormatSpec& spec) {
  switch (spec.verb) {
    case 'x':
      out += fmt::format("{:x}", v);
      return;
    case 'X':
      out += fmt::format("{:X}", v);
      return;
    case 'o':
      out += fmt::format("{:o}", v);
      return;
    case 'b':
      out += fmt::format("{:b}", v);
      return;
    default:
      if (spec.plus && v >= 0) out += '+';
      out += fmt::format("{}", v);
  }
}

bool IsNumericType(FormatArg::Type t) {
  return t == FormatArg::Type::kInt || t == FormatArg::Type::kUint ||
         t == FormatArg::Type::kDouble || t == FormatArg::Type::kDuration;
}

void AppendText(std::string& out, std::string_view text, const FormatSpec& spec) {
  text = CutRunes(text, spec.precision);
  switch (spec.verb) {
    case 'q':
      AppendQuoted(out, text, '"');
      return;
    case 'x':
    case 'X':
      for (unsigned char c : text) {
        out += spec.verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      }
      return;
    default:
      out += text;
  }
}

void AppendPadded(std::string& out, std::string_view body, const FormatSpec& spec, bool numeric) {
  size_t runes = CountRunes(body);
  if (spec.width < 0 || runes >= static_cast<size_t>(spec.width)) {
    out += body;
    return;
  }
  size_t pad = static_cast<size_t>(spec.width) - runes;
  if (spec.minus) {
    out += body;
    out.append(pad, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after the sign.
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      out += body[0];
      body.remove_prefix(1);
    }
    out.append(pad, '0');
    out += body;
  } else {
    out.append(pad, ' ');
    out += body;
  }
}

// A verb that does not fit the argument: "%!d(string=x)".
void AppendMismatch(std::string& out, const FormatArg& arg, char verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (arg.type() == FormatArg::Type::kNone) {
    out += "<nil>";
  } else {
    out += arg.TypeName();
    out += '=';
    arg.Append(FormatSpec{}, out);
  }
  out += ')';
}

bool Accepts(const FormatArg& arg, char verb) {
  using T = FormatArg::Type;
  switch (arg.type()) {
    case T::kNone:
      return verb == 'v';
    case T::kBool:
      return verb == 'v' || verb == 't';
    case T::kInt:
    case T::kUint:
      return std::strchr("vdxXobcq", verb) != nullptr;
    case T::kDouble:
      return std::strchr("vfFeEgG", verb) != nullptr;
    case T::kChar:
      return std::strchr("vscdq", verb) != nullptr;
    case T::kString:
      return std::strchr("vsqxX", verb) != nullptr;
    case T::kError:
      return std::strchr("vswqxX", verb) != nullptr;
    case T::kDuration:
      return std::strchr("vsdqxX", verb) != nullptr;
    case T::kCustom:
      return true;
  }
  return false;
}

}  // namespace

void FormatArg::Append(const FormatSpec& spec, std::string& out) const {
  switch (type_) {
    case Type::kNone:
      out += "<nil>";
      return;
    case Type::kBool:
      out += u_.i ? "true" : "false";
      return;
    case Type::kInt:
    case Type::kUint:
      if (spec.verb == 'c' || spec.verb == 'q') {
        uint32_t r = static_cast<uint32_t>(type_ == Type::kInt ? u_.i : u_.u);
        std::string ch;
        AppendRuneUtf8(ch, r);
        if (spec.verb == 'q')
          AppendQuoted(out, ch, '\'');
        else
          out += ch;
      } else if (type_ == Type::kInt) {
        AppendInteger(out, u_.i, spec);
      } else {
        AppendInteger(out, u_.u, spec);
      }
      return;
    case Type::kDouble:
      AppendFloat(out, u_.d, spec);
      return;
    case Type::kChar:
      if (spec.verb == 'd') {
        out += fmt::format("{}", u_.i);
      } else {
        const char c = static_cast<char>(u_.i);
        AppendText(out, std::string_view(&c, 1), spec);
      }
      return;
    case Type::kString:
      AppendText(out, std::string_view(u_.s.data, u_.s.size), spec);
      return;
    case Type::kError: {
      const Error& e = *static_cast<const Error*>(u_.p);
      if (spec.verb == 'v' && spec.plus) {
        AppendText(out, e.Verbose(), spec);
      } else {
        AppendText(out, e.message(), spec);
      }
      return;
    }
    case Type::kDuration:
      if (spec.verb == 'd' || spec.verb == 'x' || spec.verb == 'X') {
        AppendInteger(out, u_.i, spec);
      } else {
        AppendText(out, FormatDuration(Duration(u_.i)), spec);
      }
      return;
    case Type::kCustom:
      u_.c.fn(u_.c.value, spec, out);
      return;
  }
}

void FormatArg::AppendElement(const FormatSpec& spec, std::string& out) const {
  if (type_ == Type::kCustom) {
    Append(spec, out);
    return;
  }
  if (!Accepts(*this, spec.verb)) {
    AppendMismatch(out, *this, spec.verb);
    return;
  }
  std::string body;
  Append(spec, body);
  AppendPadded(out, body, spec, IsNumericType(type_));
}

std::string_view FormatArg::TypeName() const {
  switch (type_) {
    case Type::kNone:
      return "<nil>";
    case Type::kBool:
      return "bool";
    case Type::kInt:
      return "int";
    case Type::kUint:
      return "uint";
    case Type::kDouble:
      return "float64";
    case Type::kChar:
      return "char";
    case Type::kString:
      return "string";
    case Type::kError:
      return "error";
    case Type::kDuration:
      return "time.Duration";
    case Type::kCustom:
      return "value";
  }
  return "value";
}

namespace internal {

void AppendFormat(std::string& out, std::string_view format, std::span<const FormatArg> args,
                  int* wrapped_index) {
  size_t next = 0;
  size_t i = 0;
  const size_t end = format.size();
  while (i < end) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;

    FormatSpec spec;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    auto read_number = [&](int& into) {
      bool any = false;
      int n = 0;
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        if (n < 1000000) n = n * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      if (any) into = n;
      return any;
    };
    read_number(spec.width);
    if (i < end && format[i] == '.') {
      ++i;
      if (!read_number(spec.precision)) spec.precision = 0;
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one character, possibly a multi-byte one.
    Rune verb_rune = DecodeRune(format.substr(i));
    std::string_view verb_text = format.substr(i, verb_rune.size);
    i += verb_rune.size;
    char verb = verb_rune.size == 1 ? verb_text[0] : '?';
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    spec.verb = verb;
    if (verb == 'w' && wrapped_index != nullptr && *wrapped_index < 0 && arg.error() != nullptr) {
      *wrapped_index = static_cast<int>(next - 1);
    }
    if (verb_rune.size != 1) {
      out += "%!";
      out += verb_text;
      out += '(';
      out += arg.TypeName();
      out += ')';
      continue;
    }
    arg.AppendElement(spec, out);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].TypeName();
      out += '=';
      args[k].Append(FormatSpec{}, out);
    }
    out += ')';
  }
}

}  // namespace internal

Error MakeError(const ErrorKind& kind, std::string_view format, std::span<const FormatArg> args) {
  std::string text;
  int wrapped = -1;
  internal::AppendFormat(text, format, args, &wrapped);
  if (wrapped < 0) return Error(kind, std::move(text));
  return Error(kind, std::move(text), *args[static_cast<size_t>(wrapped)].error());
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, '"');
  return out;
}

void AppendPrint(std::string& out, std::span<const FormatArg> args) {
  const FormatSpec spec;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i - 1].type() != FormatArg::Type::kString &&
        args[i].type() != FormatArg::Type::kString) {
      out.push_back(' ');
    }
    args[i].AppendElement(spec, out);
  }
}

void AppendPrintln(std::string& out, std::span<const FormatArg> args) {
  const FormatSpec spec;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    args[i].AppendElement(spec, out);
  }
  out.push_back('\n');
}

}  // namespace commons
