#include "base/sendmailmsg.h"

#include <cctype>

#include "base/textcase.h"

namespace outmail {

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Skips a comment at t[i] == '(' (nested, with quoted pairs); returns the
// position after it, or the end when it is not closed.
size_t SkipComment(std::string_view t, size_t i) {
  int depth = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\\') {
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i + 1;
    }
  }
  return t.size();
}

// A quoted string at t[i] == '"', copied with its quotes and escapes.
size_t CopyQuoted(std::string_view t, size_t i, std::string& out) {
  out += '"';
  for (++i; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\\' && i + 1 < t.size()) {
      out += c;
      out += t[++i];
      continue;
    }
    out += c;
    if (c == '"') return i + 1;
  }
  return t.size();
}

// One line from pos: its whole length with the line end, and the length of
// its content without it.
void LineAt(std::string_view m, size_t pos, size_t& whole, size_t& content) {
  size_t lf = m.find('\n', pos);
  if (lf == std::string_view::npos) {
    whole = content = m.size() - pos;
    return;
  }
  whole = lf + 1 - pos;
  content = lf - pos;
  if (content > 0 && m[lf - 1] == '\r') --content;
}

// "Name:" with the name of printable characters other than ":" (blanks
// before the colon allowed, as old mail has them).
bool FieldName(std::string_view line, std::string_view& name) {
  size_t i = 0;
  while (i < line.size() && line[i] > 32 && line[i] < 127 && line[i] != ':') ++i;
  if (i == 0) return false;
  size_t end = i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != ':') return false;
  name = line.substr(0, end);
  return true;
}

std::string Unfold(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\r' || c == '\n') continue;
    unsigned char u = static_cast<unsigned char>(c);
    // A control character cannot stand in a script line (a CR would end
    // it) nor in the header the sender writes from it.
    out += (u < 32 && c != '\t') || u == 127 ? ' ' : c;
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e + 1 - b);
}

}  // namespace

std::vector<std::string> ParseAddressList(std::string_view t) {
  std::vector<std::string> out;
  std::string plain, angle;
  bool inAngle = false, haveAngle = false, gap = false, phrase = false;
  auto flush = [&] {
    std::string a = haveAngle ? angle : plain;
    // A source route (@relay,@relay:) is no part of the address.
    if (haveAngle && !a.empty() && a[0] == '@') {
      size_t colon = a.find(':');
      a = colon == std::string::npos ? std::string() : a.substr(colon + 1);
    }
    // Words with a blank between them and no angle brackets are a name
    // without an address.
    if (!a.empty() && (haveAngle || !phrase)) out.push_back(a);
    plain.clear();
    angle.clear();
    inAngle = haveAngle = gap = phrase = false;
  };
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '(') {
      i = SkipComment(t, i);
      continue;
    }
    if (c == '"') {
      std::string& target = inAngle ? angle : plain;
      if (!inAngle && gap && !plain.empty() && plain.back() != '@' && plain.back() != '.') phrase = true;
      gap = false;
      i = CopyQuoted(t, i, target);
      continue;
    }
    if (c == '<') {
      inAngle = haveAngle = true;
      angle.clear();
      ++i;
      continue;
    }
    if (inAngle) {
      if (c == '>')
        inAngle = false;
      else if (!IsBlank(c))
        angle += c;
      ++i;
      continue;
    }
    if (c == ',' || c == ';') {
      flush();
    } else if (c == ':') {
      // A group's name: what came before it names no one.
      plain.clear();
      haveAngle = gap = phrase = false;
    } else if (c == '>') {
      // A stray bracket belongs to no address.
    } else if (IsBlank(c)) {
      if (!plain.empty()) gap = true;
    } else {
      if (gap && plain.back() != '@' && plain.back() != '.' && c != '@' && c != '.') phrase = true;
      gap = false;
      plain += c;
    }
    ++i;
  }
  flush();
  return out;
}

bool QueueableAddress(std::string_view a) {
  if (a.empty()) return false;
  bool quoted = false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(a[i]);
    if (c < 32 || c == 127 || c == ',' || c == '<' || c == '>') return false;
    if (c == '\\' && quoted) {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ' ' && !quoted) return false;
  }
  return !quoted;
}

std::string_view CutAtDotLine(std::string_view input) {
  size_t pos = 0;
  while (pos < input.size()) {
    size_t whole, content;
    LineAt(input, pos, whole, content);
    if (content == 1 && input[pos] == '.') return input.substr(0, pos);
    pos += whole;
  }
  return input;
}

SplitMessage Split(std::string_view m) {
  SplitMessage out;
  size_t pos = 0, whole = 0, content = 0;
  if (m.substr(0, 5) == "From ") {
    LineAt(m, 0, whole, content);
    pos = whole;
  }
  bool firstSubject = true;
  // The field being read: its start and length so far.
  size_t fieldStart = 0, fieldLen = 0;
  std::string_view fieldName;
  auto endField = [&] {
    if (fieldLen == 0) return;
    std::string_view raw = m.substr(fieldStart, fieldLen);
    std::string_view value = raw.substr(raw.find(':') + 1);
    if (EqualsNoCase(fieldName, "To")) {
      for (auto& a : ParseAddressList(value)) out.to.push_back(std::move(a));
    } else if (EqualsNoCase(fieldName, "Cc")) {
      for (auto& a : ParseAddressList(value)) out.cc.push_back(std::move(a));
    } else if (EqualsNoCase(fieldName, "Bcc")) {
      for (auto& a : ParseAddressList(value)) out.bcc.push_back(std::move(a));
    } else if (EqualsNoCase(fieldName, "Subject")) {
      if (firstSubject) out.subject = Unfold(value);
      firstSubject = false;
    } else if (EqualsNoCase(fieldName, "Date") || EqualsNoCase(fieldName, "Message-Id") ||
               EqualsNoCase(fieldName, "X-Mailer")) {
      // The sender writes its own.
    } else {
      if (EqualsNoCase(fieldName, "From")) out.hasFrom = true;
      out.rest.append(raw);
    }
    fieldLen = 0;
  };
  while (pos < m.size()) {
    LineAt(m, pos, whole, content);
    std::string_view line = m.substr(pos, content);
    if (content == 0) break;  // the empty line: the body follows
    std::string_view name;
    if ((line[0] == ' ' || line[0] == '\t') && fieldLen > 0) {
      fieldLen += whole;
    } else if (FieldName(line, name)) {
      endField();
      fieldStart = pos;
      fieldLen = whole;
      fieldName = name;
    } else {
      // Body text with no empty line before it: the header needs one, or
      // the first body line would read as part of the sender's header.
      endField();
      out.rest += whole > content && m[pos + content] == '\r' ? "\r\n" : "\n";
      break;
    }
    // A last field without a line end still needs one before the body the
    // empty line starts.
    pos += whole;
    if (pos == m.size() && whole == content) {
      endField();
      return out;
    }
  }
  endField();
  out.rest.append(m.substr(pos));
  return out;
}

std::string WireForm(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  bool lineStart = true;
  char prev = 0;
  for (char c : text) {
    if (lineStart && c == '.') out += '.';
    lineStart = false;
    if (c == '\n') {
      if (prev != '\r') out += '\r';
      lineStart = true;
    }
    out += c;
    prev = c;
  }
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
  return out;
}

std::string QuoteField(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string MailToLine(std::string_view tag, const std::vector<std::string>& recipients, std::string_view subject,
                       std::string_view messageFile) {
  std::string joined;
  for (const std::string& r : recipients) {
    if (!joined.empty()) joined += ',';
    joined += r;
  }
  return "MailTo " + QuoteField(tag) + "," + QuoteField(joined) + ",0," + QuoteField(subject) + "," +
         QuoteField(messageFile) + "\r\n";
}

}  // namespace outmail
