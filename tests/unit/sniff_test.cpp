#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvane::http {
namespace {

using namespace std::string_literals;

TEST(SniffContentType, Signatures) {
  struct Case {
    std::string data;
    std::string_view type;
  };
  const std::string kText = "text/plain; charset=utf-8";
  const std::string kHtml = "text/html; charset=utf-8";
  const Case kCases[] = {
      // Text, the type the health answer relies on.
      {"OK", kText},
      {"[{\"path\":\"/\"}]\n", kText},
      {"caf\xC3\xA9\t\r\n\x0C\x1B", kText},  // tab, line ends, form feed and escape are text
      {"\xEF\xBB\xBFhi", kText},
      // Markup: case-insensitive, after white space, ended by a blank or '>'.
      {"<html>", kHtml},
      {" \t\r\n<HtMl lang=en>", kHtml},
      {"<!DOCTYPE html>", kHtml},
      {"<!-- c -->", kHtml},
      {"<p>", kHtml},
      {"<br ", kHtml},
      {"<p", kText},     // no byte after the tag
      {"<pre>", kText},  // "<p" must be followed by a terminator
      {"<htmlx>", kText},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n <?xml", "text/xml; charset=utf-8"},
      // Documents and media: exact bytes at the very start.
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", kText},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFFx", "text/plain; charset=utf-16be"},
      {"\xFF\xFEx", "text/plain; charset=utf-16le"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"\x89PNG\r\n\x1A\n\0\0"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"wOF2", "font/woff2"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\0\0\0\x18"
       "ftypiso5\0\0\0\0iso6isom"s,
       "application/octet-stream"},
      // Anything else: binary as soon as one binary byte occurs.
      {"\0"s, "application/octet-stream"},
      {"text\x01", "application/octet-stream"},
      {"text\x1F", "application/octet-stream"},
      {"", kText},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(sniffContentType(c.data), c.type) << testing::PrintToString(c.data);
  }
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  std::string data(511, 'a');
  EXPECT_EQ(sniffContentType(data + "\x01"), "application/octet-stream");
  EXPECT_EQ(sniffContentType(data + "a\x01"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace orvane::http
