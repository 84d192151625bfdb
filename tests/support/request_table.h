/*
 * Loads test requests and expected answers from text files into memory. Each file goes through one
 * line splitter, and escapes are decoded only after the split, in the refusal texts and the
 * requests. Malformed rows or escapes throw instead of being skipped. Answer names in a case stay
 * plain names; nothing here checks that answers.txt has them.
 */
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::support {

// tests/requests holds the server's refusals byte for byte (answers.txt) and
// requests by topic with the answers they get; answers.txt describes the
// format. The black-box suites read the same files.

inline const std::filesystem::path kRequestTable = ORVANE_REQUEST_TABLE;

inline std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == 'x') {
      unsigned byte = 0;
      const auto r = std::from_chars(text.data() + i + 2, text.data() + std::min(i + 4, text.size()), byte, 16);
      // Exactly two hex digits are required: parsing stops early on "\x4g" or at the end of the
      // text, so the pointer falls short and this throws.
      if (r.ptr != text.data() + i + 4) throw std::runtime_error("bad \\x escape in " + std::string(text));
      out += static_cast<char>(byte);
      i += 3;
    } else if (i + 1 < text.size() && std::string_view("rnt\\").find(text[i + 1]) != std::string_view::npos) {
      out += text[i + 1] == 'r' ? '\r' : text[i + 1] == 'n' ? '\n' : text[i + 1] == 't' ? '\t' : '\\';
      ++i;
    } else {
      throw std::runtime_error("bad escape in " + std::string(text));
    }
  }
  return out;
}

// The lines of one file of the table that are not comments, cut into
// `fields` fields at " | " (the last field takes the rest of the line).
inline std::vector<std::vector<std::string>> tableRows(const std::string& file, std::size_t fields) {
  std::ifstream in(kRequestTable / file);
  if (!in) throw std::runtime_error("cannot read " + (kRequestTable / file).string());
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> row;
    std::size_t at = 0;
    // Stops cutting one field early, so with two fields "a | b | c" gives "a" and "b | c".
    for (std::size_t sep; row.size() + 1 < fields && (sep = line.find(" | ", at)) != std::string::npos; at = sep + 3) {
      row.push_back(line.substr(at, sep - at));
    }
    row.push_back(line.substr(at));
    if (row.size() != fields) throw std::runtime_error(file + ": too few fields in " + line);
    rows.push_back(std::move(row));
  }
  return rows;
}

inline const std::string& refusal(const std::string& name) {
  // Read once, on the first call; later calls share the map, so returned references stay valid. If
  // a name occurs twice, the last row wins.
  static const std::map<std::string, std::string> answers = [] {
    std::map<std::string, std::string> m;
    for (const auto& row : tableRows("answers.txt", 2)) m[row[0]] = unescape(row[1]);
    return m;
  }();
  const auto it = answers.find(name);
  if (it == answers.end()) throw std::runtime_error("no refusal named " + name + " in answers.txt");
  return it->second;
}

struct TableCase {
  std::string where;  // topic: name
  std::string request;
  std::vector<std::string> answers;
};

inline std::vector<TableCase> tableCases() {
  std::vector<std::string> topics;
  for (const auto& entry : std::filesystem::directory_iterator(kRequestTable)) {
    const std::string file = entry.path().filename().string();
    if (file.ends_with(".txt") && file != "answers.txt") topics.push_back(file);
  }
  // Directory iteration has no set order; sorting keeps the cases in the same order on every run.
  std::sort(topics.begin(), topics.end());
  std::vector<TableCase> cases;
  for (const std::string& topic : topics) {
    for (const auto& row : tableRows(topic, 3)) {
      // The request is the last column, so it may itself contain " | ".
      TableCase c{topic + ": " + row[0], unescape(row[2]), {}};
      std::string_view answers = row[1];
      while (!answers.empty()) {
        const std::size_t end = std::min(answers.find(' '), answers.size());
        if (end > 0) c.answers.emplace_back(answers.substr(0, end));
        // Drops the name and its space, clamped for the last name. A doubled space gives an empty
        // piece, which is not stored.
        answers.remove_prefix(std::min(end + 1, answers.size()));
      }
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

}  // namespace orvane::support
