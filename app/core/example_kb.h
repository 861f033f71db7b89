// The example knowledge base the program installs: made by the program's own creation
// routine, then given a few categories and documents that show what a knowledge base
// holds. The build makes it into the install data's "Example" folder.
#pragma once

#include <QDateTime>
#include <QString>

namespace noteweald {

// The knowledge-base file of the example.
inline constexpr const char* kExampleFileName = "demo.nwq";

// Makes the example in the folder, which must not hold a knowledge base yet; the dates in
// it are created. Engine failures pass to the caller.
void MakeExampleKnowledgeBase(const QString& folder, const QDateTime& created);

}  // namespace noteweald
