// IES texts for the tests, and a fixture that reads them in a session of its own.
#pragma once

#include <memory>
#include <string>

#include "lights/ies_reader.h"
#include "lights/photometry.h"
#include "scene/log_capture.h"

namespace kivrel::testing {

// The isotropic 1000 candela lamp: one horizontal angle, vertical angles 0 and 180.
inline const std::string kIsoIes =
    "IESNA:LM-63-2002\n"
    "[TEST] iso\n"
    "TILT=NONE\n"
    "1 1000 1 2 1 1 2 0 0 0\n"
    "1 1 0\n"
    "0 180\n"
    "0\n"
    "1000 1000\n";

// A type C file whose header and lists are given; lamp values as in the iso file.
inline std::string TypeCIes(const std::string& counts, const std::string& lists,
                            const std::string& ballast = "1 1 0") {
  return "IESNA:LM-63-2002\n[TEST] x\nTILT=NONE\n1 1000 1 " + counts + " 1 2 0 0 0\n" + ballast + "\n" +
         lists;
}

class IesTest : public LoggedTest {
 protected:
  // Reads the text as a file of this name; null after a reading error.
  std::unique_ptr<PhotometryIES> Read(const std::string& text, const char* name = "t.ies") {
    auto profile = std::make_unique<PhotometryIES>();
    if (!ReadIesText(text, name, profile.get())) return nullptr;
    return profile;
  }
  // How many messages of any severity had exactly this text.
  static int LoggedAny(const std::string& text) {
    int n = 0;
    for (const LoggedLine& l : CapturedLines()) n += l.text == text;
    return n;
  }
  // How many "[ies]" errors the read logged.
  static int IesErrors() {
    int n = 0;
    for (const LoggedLine& l : CapturedLines())
      n += l.severity == KI_SEVERITY_ERROR && l.text.rfind("[ies] ", 0) == 0;
    return n;
  }
};

}  // namespace kivrel::testing
