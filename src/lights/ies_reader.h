// The reader of IES photometric files (LM-63, with or without an identification line).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "lights/photometry.h"

namespace kivrel {

// Reads an open text stream into an empty profile and reports success. A failure logs exactly
// one error "[ies] (name:line) reason"; the caller then discards the partly filled profile.
// The name is used only in messages; the stream is neither opened nor closed here.
bool ReadIesFile(std::FILE* stream, const char* file_name, PhotometryIES* profile);

// The same from text already in memory.
bool ReadIesText(std::string_view text, const char* file_name, PhotometryIES* profile);

// The profile a photometric light holds for an open file: the file's profile, or after a
// reading error (logged by the reader) a PhotometryNULL. Never null.
std::unique_ptr<Photometry> ReadPhotometry(std::FILE* stream, const char* file_name);

// Opens a photometric file for reading: the name as given, else each entry of the
// ':'-separated search path (environment variables in square brackets expanded) joined to it,
// the first that opens winning. Sets *found to the path opened; null when none opens.
std::FILE* OpenPhotometricFile(const char* name, const char* search_path, std::string* found);

}  // namespace kivrel
