#pragma once
// SQL extensions that let the state database treat its UTF-8 path columns as paths: the scalar
// functions ischild(path, ancestor) and basename(path), and the case-insensitive collation PATH.
// They keep no state besides the one-time case-folding table and may run on any thread.

#include <array>
#include <cstdint>
#include <string>

struct sqlite3_context;
struct sqlite3_value;

namespace qs::db {

class SQLConnection;

// Simple lower-case mappings of the Basic Multilingual Plane as of Unicode 5.1 (986 code points
// map elsewhere), indexed by code point. Built once on first use; read-only afterwards. The
// entry of U+FFFF is 0: stored indexes were ordered with that table, so it stays as it is.
const std::array<uint16_t, 65536>& lowerCaseTable();

// Case-insensitive order of two UTF-8 texts given with their byte lengths: negative, zero or
// positive. Code points up to U+FFFF are folded through lowerCaseTable; when one text runs out
// first the byte lengths decide, so "k" and KELVIN SIGN differ. Never reads past either range.
int compareUtf8CI(int lengthA, const void* textA, int lengthB, const void* textB);

// Registers ischild (2 arguments) and basename (1 argument) as deterministic functions and the
// PATH collation on the connection (opening it when needed).
void registerPathFunctions(SQLConnection& connection);

namespace udf {
// ischild(path, ancestor): 1 when path lies strictly below ancestor, compared without regard to
// letter case; the separator is "/" when the ancestor starts with "/", else "\".
void isChild(sqlite3_context* context, int argumentCount, sqlite3_value** arguments);
// basename(path): the text after the last "/", or the whole text when there is none or it ends
// the text; NULL for NULL.
void baseName(sqlite3_context* context, int argumentCount, sqlite3_value** arguments);
} // namespace udf

namespace collation {
int path(void* userData, int lengthA, const void* textA, int lengthB, const void* textB);
} // namespace collation

} // namespace qs::db
