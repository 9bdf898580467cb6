// Conversion of a picture file into BMP or JPEG.
#pragma once

#include <string>

// Loads the picture at `source` and saves it as `target`: format 0 BMP, 1 JPEG, any other
// fails. Paths longer than 259 characters fail. TRUE (1) when the save succeeded.
int ConvertImageFile(const std::string &source, const std::string &target, int format);
