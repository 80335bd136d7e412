// The checks an IMAGE applies to outside text and bytes before it keeps a picture: well-formed UTF-8
// paths of bounded length, the picture kind named by a path's extension, the PNG and JPEG signatures,
// and whether a source text is a URL rather than a local file. Pure functions of their arguments.
#ifndef QARVI_GUI_IMAGE_FORMAT_H
#define QARVI_GUI_IMAGE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qarvi::gui {

enum class ImageKind { kNone, kPng, kJpeg };

/* True for 1 to `max_bytes` bytes of well-formed UTF-8: no overlong forms, no surrogates, nothing above
 * U+10FFFF. */
bool image_path_is_valid(std::string_view path, size_t max_bytes);

/* The kind that the text from the path's last "." on names: ".png" PNG, ".jpg" and ".jpeg" JPEG (ASCII
 * case ignored), anything else none. */
ImageKind image_kind_of_path(std::string_view path);

/* True when the bytes begin as a file of the kind must: PNG with 89 50 4E 47 0D 0A 1A 0A (at least 8
 * bytes), JPEG with FF D8 FF (at least 4 bytes). */
bool image_signature_matches(ImageKind kind, const uint8_t* bytes, size_t size);

/* True for a text that begins with a URL scheme: an ASCII letter, one or more letters, digits, "+", "-"
 * or ".", then ":". A single letter before the colon is a drive letter, not a scheme. */
bool image_source_has_scheme(std::string_view source);

}  // namespace qarvi::gui

#endif
