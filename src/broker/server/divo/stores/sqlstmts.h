// The SQL store's fixed statements, by number, in the dialect of a driver.
// Every statement binds its parameters; none is ever built from input.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace torvan::broker::server::divo::stores {

inline constexpr size_t kSQLStmtCount = 54;
using SQLStmtTable = std::array<std::string, kSQLStmtCount>;

// The statements in the dialect of the driver name: "postgres" numbers the
// placeholders ($1, $2, ...), unquotes the row column and computes statement
// 44's running total with a window function; "sqlite3" reads the lock row
// without FOR UPDATE (its transactions take the database-wide write lock at
// BEGIN) and uses the window form of 44; any other name gets the default
// texts (backtick-quoted row, user variables in 44).
SQLStmtTable SQLStatements(std::string_view driver);

// The default-dialect text of statement 44 and its window-function form, with
// "?" placeholders (exported for tests that compare the two).
extern const char* const kSQLStmt44UserVars;
extern const char* const kSQLStmt44Window;

}  // namespace torvan::broker::server::divo::stores
