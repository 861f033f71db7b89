// The program's version, compiled in from the build (the old platform read it from the
// program file's version resource).
#pragma once

#include <QString>

namespace noteweald {

struct TFileVersion {
    int Major = 0;
    int Minor = 0;
    int Release = 0;
    int Build = 0;
};

// The version of the program file: this program's own. Any other file has no version
// information here: raises std::runtime_error "Can't get file version information for "
// + the file name.
TFileVersion GetFileVersion(const QString& fileName);
// Major, minor, release and build joined by full stops.
QString GetProgramVersion();

}  // namespace noteweald
