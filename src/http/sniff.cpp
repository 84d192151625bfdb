/*
 * Guesses a media type by running ordered tests over the start of a body and returning at the
 * first hit. HTML tags are tried first, on a copy without its leading blanks, then the masked
 * signatures, the exact ones and the MP4 box. If none match, one control byte that text does not
 * use makes the answer binary, otherwise it is UTF-8 text. The returned views point at string
 * literals, so they stay valid after the input is gone.
 */
#include "http/sniff.h"

#include <array>
#include <cstddef>

namespace orvane::http {
namespace {

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Tag-terminating byte after an HTML signature: a blank or '>'.
bool isTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out and so count as text,
// as do 0x7F and above, which lets UTF-8 pass.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Only the input is folded to upper case, so a signature holding a small letter would never match.
bool startsWithUpper(std::string_view data, std::string_view upperSig) {
  if (data.size() < upperSig.size()) return false;
  for (std::size_t i = 0; i < upperSig.size(); ++i) {
    char c = data[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upperSig[i]) return false;
  }
  return true;
}

struct Exact {
  std::string_view sig;
  std::string_view type;
};

// A position matches when the input byte ANDed with the mask equals the pattern byte. Mask 00 with
// pattern 00 accepts any byte, as for the four after RIFF. Mask and pattern must be equally long,
// since one index walks both.
struct Masked {
  std::string_view mask;
  std::string_view pattern;
  bool skipWhitespace;
  std::string_view type;
};

bool maskedMatch(std::string_view data, const Masked& m) {
  if (m.skipWhitespace) {
    while (!data.empty() && isWhitespace(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
  }
  if (data.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    if ((data[i] & m.mask[i]) != m.pattern[i]) return false;
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

constexpr std::array kExact = {
    Exact{"%PDF-"sv, "application/pdf"sv},
    Exact{"%!PS-Adobe-"sv, "application/postscript"sv},
    Exact{"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    Exact{"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    Exact{"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Exact{"BM"sv, "image/bmp"sv},
    Exact{"GIF87a"sv, "image/gif"sv},
    Exact{"GIF89a"sv, "image/gif"sv},
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Exact{"OggS\x00"sv, "application/ogg"sv},
    Exact{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Exact{"PK\x03\x04"sv, "application/zip"sv},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Exact{"wOFF"sv, "font/woff"sv},
    Exact{"wOF2"sv, "font/woff2"sv},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// The A of AIFF and AVI is spelled \x41 because a hex escape takes in each hex digit that follows:
// \x00A would be the single byte 0x0A.
constexpr std::array kMasked = {
    Masked{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"sv},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
           "image/webp"sv},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"sv},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false,
           "audio/aiff"sv},
    Masked{"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"sv},
    Masked{"\xFF\xFF\xFF\xFF\xFF"sv, ".snd\x01"sv, false, "audio/basic"sv},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false, "video/avi"sv},
};

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // Big-endian length. The casts to unsigned char keep bytes from 0x80 up from sign-extending into
  // the higher bits.
  const std::size_t boxSize = (static_cast<std::size_t>(static_cast<unsigned char>(data[0])) << 24) |
                              (static_cast<std::size_t>(static_cast<unsigned char>(data[1])) << 16) |
                              (static_cast<std::size_t>(static_cast<unsigned char>(data[2])) << 8) |
                              static_cast<std::size_t>(static_cast<unsigned char>(data[3]));
  // The whole box must lie within the bytes given, so one longer than the sniffed prefix is not
  // recognised.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, of which three are compared. With boxSize 24 the offsets tried are
  // 8, 16 and 20.
  for (std::size_t st = 8; st + 3 <= boxSize && st + 3 <= data.size(); st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  std::string_view trimmed = data;
  while (!trimmed.empty() && isWhitespace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  for (std::string_view tag : kHtmlTags) {
    // The size test keeps the index below in range, so a tag that ends the input does not match.
    // The end byte stops "<B" from claiming "<BLOB>".
    if (startsWithUpper(trimmed, tag) && trimmed.size() > tag.size() &&
        isTagEnd(static_cast<unsigned char>(trimmed[tag.size()]))) {
      return "text/html; charset=utf-8";
    }
  }
  for (const Masked& m : kMasked) {
    if (maskedMatch(data, m)) return m.type;
  }
  // Must precede the binary scan: UTF-16 text with a byte order mark often holds zero bytes, which
  // would make it binary.
  for (const Exact& e : kExact) {
    if (data.substr(0, e.sig.size()) == e.sig) return e.type;
  }
  if (isMp4(data)) return "video/mp4";
  for (const char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  // Empty input also ends here.
  return "text/plain; charset=utf-8";
}

}  // namespace orvane::http
