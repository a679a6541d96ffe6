/*
 * Gives SQLite path-aware SQL: a child test, a last-component function and a case-insensitive
 * collation over UTF-8 text. Two parallel strings are turned once into a folding table indexed by
 * code point, and the collation compares through that table, while the child test folds whole
 * strings with Boost.Locale, so the two follow separate case rules. The table and the fallback
 * locale are the shared state; both are function-local statics, initialised once even when threads
 * race, and only read afterwards. A connection needs registerPathFunctions before its SQL can use
 * these names.
 */
#include "utils/SQLiteUDF.h"

#include "utils/ErrorInfo.h"
#include "utils/LogEntry.h"
#include "utils/SQLiteHelper.h"

#include <boost/exception/exception.hpp>
#include <boost/locale/conversion.hpp>
#include <boost/locale/generator.hpp>
#include <boost/locale/info.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <locale>
#include <memory>
#include <string_view>

namespace qs::db {

namespace {

// The two sides of the case-folding table, paired code point by code point.
constexpr const char* upperSide =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZÀÁÂÃÄÅÆÇÈÉÊËÌÍ"
    "ÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞĀĂĄĆĈĊČĎĐĒĔĖĘĚĜĞĠĢĤĦĨĪĬĮ"
    "İĲĴĶĹĻĽĿŁŃŅŇŊŌŎŐŒŔŖŘŚŜŞŠŢŤŦŨŪŬŮŰŲŴŶŸŹŻŽƁ"
    "ƂƄƆƇƉƊƋƎƏƐƑƓƔƖƗƘƜƝƟƠƢƤƦƧƩƬƮƯƱƲƳƵƷƸƼǄǅǇǈǊ"
    "ǋǍǏǑǓǕǗǙǛǞǠǢǤǦǨǪǬǮǱǲǴǶǷǸǺǼǾȀȂȄȆȈȊȌȎȐȒȔȖȘ"
    "ȚȜȞȠȢȤȦȨȪȬȮȰȲȺȻȽȾɁɃɄɅɆɈɊɌɎͰͲͶΆΈΉΊΌΎΏΑΒΓΔ"
    "ΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩΪΫϏϒϓϔϘϚϜϞϠϢϤϦϨϪϬϮϴϷ"
    "ϹϺϽϾϿЀЁЂЃЄЅІЇЈЉЊЋЌЍЎЏАБВГДЕЖЗИЙКЛМНОПРСТ"
    "УФХЦЧШЩЪЫЬЭЮЯѠѢѤѦѨѪѬѮѰѲѴѶѸѺѼѾҀҊҌҎҐҒҔҖҘҚҜ"
    "ҞҠҢҤҦҨҪҬҮҰҲҴҶҸҺҼҾӀӁӃӅӇӉӋӍӐӒӔӖӘӚӜӞӠӢӤӦӨӪӬ"
    "ӮӰӲӴӶӸӺӼӾԀԂԄԆԈԊԌԎԐԒԔԖԘԚԜԞԠԢԱԲԳԴԵԶԷԸԹԺԻԼԽ"
    "ԾԿՀՁՂՃՄՅՆՇՈՉՊՋՌՍՎՏՐՑՒՓՔՕՖႠႡႢႣႤႥႦႧႨႩႪႫႬႭႮ"
    "ႯႰႱႲႳႴႵႶႷႸႹႺႻႼႽႾႿჀჁჂჃჄჅḀḂḄḆḈḊḌḎḐḒḔḖḘḚḜḞḠ"
    "ḢḤḦḨḪḬḮḰḲḴḶḸḺḼḾṀṂṄṆṈṊṌṎṐṒṔṖṘṚṜṞṠṢṤṦṨṪṬṮṰ"
    "ṲṴṶṸṺṼṾẀẂẄẆẈẊẌẎẐẒẔẞẠẢẤẦẨẪẬẮẰẲẴẶẸẺẼẾỀỂỄỆỈ"
    "ỊỌỎỐỒỔỖỘỚỜỞỠỢỤỦỨỪỬỮỰỲỴỶỸỺỼỾἈἉἊἋἌἍἎἏἘἙἚἛἜ"
    "ἝἨἩἪἫἬἭἮἯἸἹἺἻἼἽἾἿὈὉὊὋὌὍὙὛὝὟὨὩὪὫὬὭὮὯᾈᾉᾊᾋᾌ"
    "ᾍᾎᾏᾘᾙᾚᾛᾜᾝᾞᾟᾨᾩᾪᾫᾬᾭᾮᾯᾸᾹᾺΆᾼῈΈῊΉῌῘῙῚΊῨῩῪΎῬῸΌ"
    "ῺΏῼΩKÅℲⅠⅡⅢⅣⅤⅥⅦⅧⅨⅩⅪⅫⅬⅭⅮⅯↃⒶⒷⒸⒹⒺⒻⒼⒽⒾⒿⓀⓁⓂⓃⓄⓅ"
    "ⓆⓇⓈⓉⓊⓋⓌⓍⓎⓏⰀⰁⰂⰃⰄⰅⰆⰇⰈⰉⰊⰋⰌⰍⰎⰏⰐⰑⰒⰓⰔⰕⰖⰗⰘⰙⰚⰛⰜⰝ"
    "ⰞⰟⰠⰡⰢⰣⰤⰥⰦⰧⰨⰩⰪⰫⰬⰭⰮⱠⱢⱣⱤⱧⱩⱫⱭⱮⱯⱲⱵⲀⲂⲄⲆⲈⲊⲌⲎⲐⲒⲔ"
    "ⲖⲘⲚⲜⲞⲠⲢⲤⲦⲨⲪⲬⲮⲰⲲⲴⲶⲸⲺⲼⲾⳀⳂⳄⳆⳈⳊⳌⳎⳐⳒⳔⳖⳘⳚⳜⳞⳠⳢꙀ"
    "ꙂꙄꙆꙈꙊꙌꙎꙐꙒꙔꙖꙘꙚꙜꙞꙢꙤꙦꙨꙪꙬꚀꚂꚄꚆꚈꚊꚌꚎꚐꚒꚔꚖꜢꜤꜦꜨꜪꜬꜮ"
    "ꜲꜴꜶꜸꜺꜼꜾꝀꝂꝄꝆꝈꝊꝌꝎꝐꝒꝔꝖꝘꝚꝜꝞꝠꝢꝤꝦꝨꝪꝬꝮꝹꝻꝽꝾꞀꞂꞄꞆꞋ"
    "ＡＢＣＤＥＦＧＨＩＪＫＬＭＮＯＰＱＲＳＴＵＶＷＸＹＺ"
    ;
constexpr const char* lowerSide =
    "abcdefghijklmnopqrstuvwxyzàáâãäåæçèéêëìí"
    "îïðñòóôõöøùúûüýþāăąćĉċčďđēĕėęěĝğġģĥħĩīĭį"
    "iĳĵķĺļľŀłńņňŋōŏőœŕŗřśŝşšţťŧũūŭůűųŵŷÿźżžɓ"
    "ƃƅɔƈɖɗƌǝəɛƒɠɣɩɨƙɯɲɵơƣƥʀƨʃƭʈưʊʋƴƶʒƹƽǆǆǉǉǌ"
    "ǌǎǐǒǔǖǘǚǜǟǡǣǥǧǩǫǭǯǳǳǵƕƿǹǻǽǿȁȃȅȇȉȋȍȏȑȓȕȗș"
    "țȝȟƞȣȥȧȩȫȭȯȱȳⱥȼƚⱦɂƀʉʌɇɉɋɍɏͱͳͷάέήίόύώαβγδ"
    "εζηθικλμνξοπρστυφχψωϊϋϗυύϋϙϛϝϟϡϣϥϧϩϫϭϯθϸ"
    "ϲϻͻͼͽѐёђѓєѕіїјљњћќѝўџабвгдежзийклмнопрст"
    "уфхцчшщъыьэюяѡѣѥѧѩѫѭѯѱѳѵѷѹѻѽѿҁҋҍҏґғҕҗҙқҝ"
    "ҟҡңҥҧҩҫҭүұҳҵҷҹһҽҿӏӂӄӆӈӊӌӎӑӓӕӗәӛӝӟӡӣӥӧөӫӭ"
    "ӯӱӳӵӷӹӻӽӿԁԃԅԇԉԋԍԏԑԓԕԗԙԛԝԟԡԣաբգդեզէըթժիլխ"
    "ծկհձղճմյնշոչպջռսվտրցւփքօֆⴀⴁⴂⴃⴄⴅⴆⴇⴈⴉⴊⴋⴌⴍⴎ"
    "ⴏⴐⴑⴒⴓⴔⴕⴖⴗⴘⴙⴚⴛⴜⴝⴞⴟⴠⴡⴢⴣⴤⴥḁḃḅḇḉḋḍḏḑḓḕḗḙḛḝḟḡ"
    "ḣḥḧḩḫḭḯḱḳḵḷḹḻḽḿṁṃṅṇṉṋṍṏṑṓṕṗṙṛṝṟṡṣṥṧṩṫṭṯṱ"
    "ṳṵṷṹṻṽṿẁẃẅẇẉẋẍẏẑẓẕßạảấầẩẫậắằẳẵặẹẻẽếềểễệỉ"
    "ịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹỻỽỿἀἁἂἃἄἅἆἇἐἑἒἓἔ"
    "ἕἠἡἢἣἤἥἦἧἰἱἲἳἴἵἶἷὀὁὂὃὄὅὑὓὕὗὠὡὢὣὤὥὦὧᾀᾁᾂᾃᾄ"
    "ᾅᾆᾇᾐᾑᾒᾓᾔᾕᾖᾗᾠᾡᾢᾣᾤᾥᾦᾧᾰᾱὰάᾳὲέὴήῃῐῑὶίῠῡὺύῥὸό"
    "ὼώῳωkåⅎⅰⅱⅲⅳⅴⅵⅶⅷⅸⅹⅺⅻⅼⅽⅾⅿↄⓐⓑⓒⓓⓔⓕⓖⓗⓘⓙⓚⓛⓜⓝⓞⓟ"
    "ⓠⓡⓢⓣⓤⓥⓦⓧⓨⓩⰰⰱⰲⰳⰴⰵⰶⰷⰸⰹⰺⰻⰼⰽⰾⰿⱀⱁⱂⱃⱄⱅⱆⱇⱈⱉⱊⱋⱌⱍ"
    "ⱎⱏⱐⱑⱒⱓⱔⱕⱖⱗⱘⱙⱚⱛⱜⱝⱞⱡɫᵽɽⱨⱪⱬɑɱɐⱳⱶⲁⲃⲅⲇⲉⲋⲍⲏⲑⲓⲕ"
    "ⲗⲙⲛⲝⲟⲡⲣⲥⲧⲩⲫⲭⲯⲱⲳⲵⲷⲹⲻⲽⲿⳁⳃⳅⳇⳉⳋⳍⳏⳑⳓⳕⳗⳙⳛⳝⳟⳡⳣꙁ"
    "ꙃꙅꙇꙉꙋꙍꙏꙑꙓꙕꙗꙙꙛꙝꙟꙣꙥꙧꙩꙫꙭꚁꚃꚅꚇꚉꚋꚍꚏꚑꚓꚕꚗꜣꜥꜧꜩꜫꜭꜯ"
    "ꜳꜵꜷꜹꜻꜽꜿꝁꝃꝅꝇꝉꝋꝍꝏꝑꝓꝕꝗꝙꝛꝝꝟꝡꝣꝥꝧꝩꝫꝭꝯꝺꝼᵹꝿꞁꞃꞅꞇꞌ"
    "ａｂｃｄｅｆｇｈｉｊｋｌｍｎｏｐｑｒｓｔｕｖｗｘｙｚ"
    ;

// Decodes one code point starting at text[pos] without reading past end; a sequence cut off by
// the end, or an invalid lead byte, counts as one code point with the byte's value.
uint32_t decodeAt(const unsigned char* text, size_t end, size_t& pos) {
    const unsigned char lead = text[pos];
    size_t length = 1;
    uint32_t codePoint = lead;
    // The high bits of the lead byte give the sequence length, and the mask keeps its payload
    // bits. "À" is C3 80: 0xC3 & 0x1F is 3, and the loop below makes (3 << 6) | 0 = 0xC0.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
    }
    // Moving on by one byte here guarantees progress, so callers that loop until pos reaches end
    // terminate on malformed text too.
    if (length == 1 || pos + length > end) {
        ++pos;
        return lead;
    }
    for (size_t i = 1; i < length; ++i) {
        codePoint = (codePoint << 6) | (text[pos + i] & 0x3F);
    }
    pos += length;
    return codePoint;
}

// Lower-cases with the process locale when it carries Unicode case rules (a program may install
// one); otherwise with a UTF-8 locale made once for this purpose.
std::string lowerUtf8(std::string_view text) {
    // A default-constructed locale is a copy of the global one, so a change of the global locale
    // during this call does not affect it.
    const std::locale current;
    if (std::has_facet<boost::locale::info>(current)) {
        return boost::locale::to_lower(text.data(), text.data() + text.size(), current);
    }
    static const std::locale fallback = boost::locale::generator()("en_US.UTF-8");
    return boost::locale::to_lower(text.data(), text.data() + text.size(), fallback);
}

// Returns a view into memory that SQLite owns, usable only while the callback runs and the value
// is not converted again. SQL NULL becomes an empty view, which isChildOf answers with 0.
std::string_view textArgument(sqlite3_value* value) {
    const auto* text = sqlite3_value_text(value);
    if (text == nullptr) {
        return {};
    }
    // The byte count is asked for after the text, because sqlite3_value_text may convert the value
    // to UTF-8 and so change its size.
    return {reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_value_bytes(value))};
}

// Tests the cheap conditions first and folds case last, since folding allocates strings. An
// ancestor is not its own child: equal lengths already give 0.
int isChildOf(std::string_view child, std::string_view ancestor) {
    if (child.empty() || ancestor.empty() || child.size() <= ancestor.size()) {
        return 0;
    }
    const char separator = ancestor.front() == '/' ? '/' : '\\';
    const bool isRoot = ancestor.size() == 1 && ancestor.front() == separator;
    // The byte after the prefix must be a separator, or "/data2/x" would count as a child of
    // "/data": child[5] is "2". A root ancestor is itself the separator, so for "/" and "/a" this
    // check is waived. The index is in range because child is longer than ancestor.
    if (child[ancestor.size()] != separator && !isRoot) {
        return 0;
    }
    // The cut is made in bytes before folding, so the ancestor's spelling must take as many bytes
    // in the child, even where lower-casing would change the length.
    return lowerUtf8(child.substr(0, ancestor.size())) == lowerUtf8(ancestor) ? 1 : 0;
}

} // namespace

const std::array<uint16_t, 65536>& lowerCaseTable() {
    // The initialiser runs on the first call, and threads arriving meanwhile wait for it. The
    // array takes 128 KiB, so it is built on the heap and not on the stack.
    static const std::unique_ptr<const std::array<uint16_t, 65536>> table = [] {
        auto built = std::make_unique<std::array<uint16_t, 65536>>();
        // Code points start out mapping to themselves, so the pairs below need to list only those
        // that change.
        for (uint32_t i = 0; i < 0xFFFF; ++i) {
            (*built)[i] = static_cast<uint16_t>(i);
        }
        (*built)[0xFFFF] = 0;
        const auto* upper = reinterpret_cast<const unsigned char*>(upperSide);
        const auto* lower = reinterpret_cast<const unsigned char*>(lowerSide);
        const size_t upperEnd = std::strlen(upperSide);
        const size_t lowerEnd = std::strlen(lowerSide);
        size_t u = 0;
        size_t l = 0;
        // Each side has its own cursor because partners can differ in byte length: "İ" takes two
        // bytes and its partner "i" one. Pairing goes purely by position, so adding or dropping a
        // character on one side alone would shift the pairs after it. Entries must stay within
        // U+FFFF, the last index of the table.
        while (u < upperEnd && l < lowerEnd) {
            const uint32_t from = decodeAt(upper, upperEnd, u);
            const uint32_t to = decodeAt(lower, lowerEnd, l);
            (*built)[from] = static_cast<uint16_t>(to);
        }
        return std::unique_ptr<const std::array<uint16_t, 65536>>(std::move(built));
    }();
    return *table;
}

// Walks both texts in step and returns at the first pair whose folded values differ. Both
// positions stay on character starts, which the shortcuts below must preserve.
int compareUtf8CI(int lengthA, const void* textA, int lengthB, const void* textB) {
    const auto& table = lowerCaseTable();
    const auto* a = static_cast<const unsigned char*>(textA);
    const auto* b = static_cast<const unsigned char*>(textB);
    const auto endA = static_cast<size_t>(lengthA);
    const auto endB = static_cast<size_t>(lengthB);
    size_t posA = 0;
    size_t posB = 0;
    while (posA < endA && posB < endB) {
        // Paths are mostly ASCII and compared against neighbours that share a long start: eight
        // equal ASCII bytes at a time are passed over, a pair of one-byte characters needs no
        // decoding, and an equal pair not even the table.
        if (posA + 8 <= endA && posB + 8 <= endB) {
            uint64_t wordA = 0;
            uint64_t wordB = 0;
            std::memcpy(&wordA, a + posA, 8);
            std::memcpy(&wordB, b + posB, 8);
            // The mask rejects words holding a byte of 0x80 or above: a multi-byte character could
            // straddle the eighth byte, and skipping the word would leave the positions inside it.
            if (wordA == wordB && (wordA & 0x8080808080808080ULL) == 0) {
                posA += 8;
                posB += 8;
                continue;
            }
        }
        // The OR is below 0x80 only when both bytes are ASCII. "B" against "a" folds to 98 and 97
        // and returns 1; "A" against "a" folds to equal values and the walk goes on.
        if ((a[posA] | b[posB]) < 0x80) {
            if (a[posA] != b[posB]) {
                const uint32_t lowerA = table[a[posA]];
                const uint32_t lowerB = table[b[posB]];
                if (lowerA != lowerB) {
                    return static_cast<int>(lowerA) - static_cast<int>(lowerB);
                }
            }
            ++posA;
            ++posB;
            continue;
        }
        uint32_t codeA = decodeAt(a, endA, posA);
        uint32_t codeB = decodeAt(b, endB, posB);
        // Four-byte sequences decode to values beyond the table, so they are compared unfolded.
        if (codeA <= 0xFFFF) {
            codeA = table[codeA];
        }
        if (codeB <= 0xFFFF) {
            codeB = table[codeB];
        }
        if (codeA != codeB) {
            return static_cast<int>(codeA) - static_cast<int>(codeB);
        }
    }
    // Reached when at least one text is used up with no difference so far: "ab" against "abc"
    // gives 2 - 3 = -1, placing a prefix first.
    return lengthA - lengthB;
}

// Indexes built with PATH are stored in the order compareUtf8CI gives, so changing that order or
// the table requires reindexing existing databases.
void registerPathFunctions(SQLConnection& connection) {
    connection.registerScalarUdf("ischild", 2, sqliteDeterministic, nullptr, udf::isChild);
    connection.registerScalarUdf("basename", 1, sqliteDeterministic, nullptr, udf::baseName);
    connection.registerCollation("PATH", nullptr, collation::path);
}

namespace udf {

// Called from SQLite's C code, which exceptions must not cross, so each handler turns them into an
// SQL error that fails the statement. A NULL argument yields 0, not NULL.
void isChild(sqlite3_context* context, int argumentCount, sqlite3_value** arguments) {
    try {
        int result = 0;
        if (argumentCount == 2) {
            result = isChildOf(textArgument(arguments[0]), textArgument(arguments[1]));
        }
        sqlite3_result_int(context, result);
    } catch (boost::exception& error) {
        // An exception may derive from both boost::exception and std::exception; this handler
        // stands first so that such an exception gets the extra location details before it is
        // logged.
        error << thread_proc_info(__PRETTY_FUNCTION__) << thread_proc_file_info(__FILE__);
        QS_LOG_ERROR("Exception in SQLite UDF {}: [{}] {}", __FILE__, __PRETTY_FUNCTION__, currentExceptionInfo());
        sqlite3_result_error(context, "ischild failed", -1);
    } catch (const std::exception& error) {
        QS_LOG_ERROR("Exception in SQLite UDF {}: [{}] {}", __FILE__, __PRETTY_FUNCTION__, error.what());
        sqlite3_result_error(context, "ischild failed", -1);
    } catch (...) {
        QS_LOG_ERROR("Exception in SQLite UDF {}: [{}]", __FILE__, __PRETTY_FUNCTION__);
        sqlite3_result_error(context, "ischild failed", -1);
    }
}

void baseName(sqlite3_context* context, int argumentCount, sqlite3_value** arguments) {
    if (argumentCount < 1 || sqlite3_value_type(arguments[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    std::string_view path = textArgument(arguments[0]);
    const auto slash = path.rfind('/');
    // For "/a/b.txt" the last slash is at 2 and the result starts at 3, "b.txt". For "/a/" nothing
    // follows the slash, so the text stays whole.
    if (slash != std::string_view::npos && slash + 1 < path.size()) {
        path = path.substr(slash + 1);
    }
    // SQLITE_TRANSIENT makes SQLite take its own copy, needed because path points into the
    // argument's buffer.
    sqlite3_result_text(context, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
}

} // namespace udf

namespace collation {

// A collation callback can return only an order, not an error, so a failed comparison is logged
// and still has to produce a number.
int path(void*, int lengthA, const void* textA, int lengthB, const void* textB) {
    try {
        return compareUtf8CI(lengthA, textA, lengthB, textB);
    } catch (const std::exception& error) {
        try {
            QS_LOG_ERROR("Exception in SQLite UDF {}: [{}] {}: a={}, b={}", __FILE__, __PRETTY_FUNCTION__,
                         error.what(), std::string(static_cast<const char*>(textA), static_cast<size_t>(lengthA)),
                         std::string(static_cast<const char*>(textB), static_cast<size_t>(lengthB)));
        } catch (...) {
        }
    }
    // The fallback orders by raw bytes and then by length. It is case-sensitive: "A" comes before
    // "a" here, whereas compareUtf8CI treats them as equal.
    const int common = std::memcmp(textA, textB, static_cast<size_t>(std::min(lengthA, lengthB)));
    return common != 0 ? common : lengthA - lengthB;
}

} // namespace collation

} // namespace qs::db
