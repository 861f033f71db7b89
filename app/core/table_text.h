// The one edge where text of the tables meets the program's text: the engine holds string
// fields, memo text and SQL text as bytes of the table's code page (windows-1252 for the
// knowledge bases' language 0); the program works in Unicode. A character the code page
// cannot hold is never replaced in silence: the conversion fails and names it.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace noteweald {

inline constexpr const char* kTableCodePage = "windows-1252";

QString FromTableText(std::string_view bytes, const char* codePage = kTableCodePage);
// False when a character has no byte in the code page; unmappable then holds those
// characters (each once, in order of appearance) and bytes is left empty.
bool ToTableText(const QString& text, std::string& bytes, QString* unmappable = nullptr,
                 const char* codePage = kTableCodePage);
// As ToTableText, but a failure is told to the user (error, OK) with what the text is for.
bool ToTableTextOrReport(const QString& text, const QString& what, std::string& bytes);

}  // namespace noteweald
