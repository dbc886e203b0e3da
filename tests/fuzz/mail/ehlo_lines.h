// Helpers for the fuzz targets that read EHLO replies: fuzz bytes made into
// a reply, and the plain reading of its whole lines that the targets' own
// readings are held against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ehlotest {

inline std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// Every line of data made a reply line: "250-" in front when its first byte
// is odd, "250 " (the last line) when even; a CR stays only in front of an
// LF. ended: the last line ends too (a line request hands over a piece only
// at a line end or when full).
inline std::string ReplyStream(const uint8_t* data, size_t size, bool ended) {
  std::string stream;
  bool lineStart = true;
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '\r' && !(i + 1 < size && data[i + 1] == '\n')) continue;
    if (lineStart) stream += (c & 1) ? "250-" : "250 ";
    stream += c;
    lineStart = stream.size() >= 2 && stream.compare(stream.size() - 2, 2, "\r\n") == 0;
  }
  if (ended && !lineStart) stream += "\r\n";
  return stream;
}

// The blank-separated words of each whole line of the reply after its first
// (which names the server), up to and including the reply's last line: the
// code and its separator left out, and stray LFs at the line's end.
inline std::vector<std::vector<std::string>> KeywordLines(std::string_view stream) {
  std::vector<std::vector<std::string>> lines;
  bool first = true;
  for (size_t start = 0, end; (end = stream.find("\r\n", start)) != std::string_view::npos; start = end + 2) {
    std::string_view line = stream.substr(start, end - start);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!first && line.size() >= 4) {
      std::vector<std::string> words(1);
      for (char c : line.substr(4)) {
        if (c != ' ')
          words.back() += c;
        else if (!words.back().empty())
          words.emplace_back();
      }
      if (words.back().empty()) words.pop_back();
      lines.push_back(std::move(words));
    }
    first = false;
    if (!(line.size() >= 4 && line[3] == '-')) break;
  }
  return lines;
}

}  // namespace ehlotest
