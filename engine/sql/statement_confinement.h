// A statement confined to the tables of its database (a server's statements): every table
// reference with a folder is refused with 11013, an in-memory one with 11288, before
// anything is opened, created or deleted. The parsed statement is checked as a whole (its
// sources, its target, its index, its sub-selects and UNION parts); the tables the
// expressions name (LASTAUTOINC, IDENT_CURRENT) are checked as they are opened.
#pragma once

namespace ostrim {

class TQueryStatement;
class TSourceTable;

void CheckStatementConfinement(TQueryStatement& statement);
void CheckSourceConfinement(const TSourceTable& source);

}  // namespace ostrim
