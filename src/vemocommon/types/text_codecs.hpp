// The text encodings that the libraries decode and encode themselves: utf-8, utf-16, latin-1 and
// cp1250, strictly and byte for byte as Python does (utf-16 reads either byte-order mark and
// writes little-endian after one), and the plain UTF-16LE forms of boot stores and firmware
// variables. One module, so that a library needing a codec links no other library for it; every
// other encoding is the business of a codec registry that the embedding supplies (Python's, for
// scripts).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::codecs {

// Bytes that are invalid in an encoding, told as Python tells them: the codec's name, the
// bytes, the span of the bad ones and the reason.
class UnicodeDecodeError : public vemocommon::ValueError {
 public:
  UnicodeDecodeError(std::string encoding, std::shared_ptr<const std::string> object,
                     std::size_t start, std::size_t end, std::string reason);
  const char* class_name() const noexcept override { return "UnicodeDecodeError"; }
  const std::string& encoding() const { return encoding_; }
  const std::shared_ptr<const std::string>& object() const { return object_; }
  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string encoding_;
  std::shared_ptr<const std::string> object_;
  std::size_t start_, end_;
  std::string reason_;
};

// A character the encoding cannot hold; `object` is the UTF-8 text, start and end count code
// points in it.
class UnicodeEncodeError : public vemocommon::ValueError {
 public:
  UnicodeEncodeError(std::string encoding, std::string object, std::size_t start, std::size_t end,
                     std::string reason);
  const char* class_name() const noexcept override { return "UnicodeEncodeError"; }
  const std::string& encoding() const { return encoding_; }
  const std::string& object() const { return object_; }
  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string encoding_;
  std::string object_;
  std::size_t start_, end_;
  std::string reason_;
};

// Checks the UTF-8 sequences of `s` that start from `from` up to `limit`; where the check
// stopped (at or a little beyond `limit`), or none at a malformed sequence. A piece of a larger
// text is checked up to 3 bytes before its end, so that no sequence is cut.
std::optional<std::size_t> check_utf8(std::string_view s, std::size_t from, std::size_t limit);

// UTF-8 with every malformed span replaced by U+FFFD, as Python's "replace" does.
std::string decode_utf8_replacing(std::string_view data);

enum class NativeCodec { utf_8, utf_16, cp1250, latin_1 };

// The native codec behind a registry name ("-" already turned into "_"), if any.
std::optional<NativeCodec> native_codec(std::string_view name);

// Strict decoding into UTF-8, kept in `storage` unless `data` is UTF-8 already (the result then
// views `data`: a large file is not held twice); UnicodeDecodeError names the bytes of `data`.
std::string_view decode_native(NativeCodec codec, const std::shared_ptr<const std::string>& data,
                               std::string& storage);
// The same for bytes nobody shares: an error holds a copy of them.
std::string_view decode_native(NativeCodec codec, std::string_view data, std::string& storage);

// Appends the encoded form of UTF-8 text. `first` says whether this is the start of the
// output (utf-16 puts its byte-order mark there). UnicodeEncodeError for an unencodable
// character.
void encode_native(NativeCodec codec, std::string_view text, std::string& out, bool first);

// UTF-8 text to UTF-16LE bytes, no byte-order mark, no terminator. Malformed UTF-8: ValueError.
std::string utf16le_encode(std::string_view utf8);
// UTF-16LE bytes to UTF-8; an odd length or a lone surrogate: UnicodeDecodeError naming the fault.
std::string utf16le_decode(std::string_view bytes);
// Like utf16le_decode, but a leading byte-order mark decides the byte order (and is dropped).
std::string utf16_decode_bom(std::string_view bytes);
// Code page 850 (the console code page of western Windows) to UTF-8. Every byte has a
// character there, so the decoding cannot fail.
std::string cp850_decode(std::string_view bytes);

// Whether the bytes begin with a UTF-16 byte-order mark (either order).
bool has_utf16_bom(std::string_view bytes);

// The names of encodings and the codecs behind them. This base knows the native codecs under
// their registry names only; the embedding of Python supplies the whole registry.
class TextCodecs {
 public:
  virtual ~TextCodecs() = default;
  // Every alias and canonical name, as the registry spells them.
  virtual const std::vector<std::string>& names() const;
  // Decoding and encoding of the whole content in an encoding that is not native.
  virtual std::string decode(const std::string& encoding, std::string_view data) const;
  virtual std::string encode(const std::string& encoding, std::string_view text) const;
};

// The codecs of a program without Python.
std::shared_ptr<const TextCodecs> native_text_codecs();

}  // namespace vemocommon::codecs
