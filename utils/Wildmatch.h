#pragma once
// The glob matcher of backup include/exclude rules and of the ignored-file patterns. Patterns and
// texts are paths written with "/" and compared byte by byte, case-sensitively (callers fold case
// first when they want to ignore it). "*" stays inside one path element, "**" crosses elements,
// "?" is one byte other than "/", "[...]" is a set with ranges, "!"/"^" negation and ASCII
// "[:class:]" names, and "\" makes the next character literal. A pattern that is used up where
// the text goes on with "/" matches, so a folder pattern covers everything below the folder.
//
// Malformed patterns (an unclosed set, an unknown class name, a trailing escape) never throw;
// they simply match nothing. Keeps no state: safe from any thread.

namespace qs {

// 1 when text matches pattern, 0 otherwise. Both are NUL-terminated (UTF-8 in the engine).
int wildmatch(const char* pattern, const char* text);

} // namespace qs
