// Fuzz target: a disk store's journal as the cache reads it at start-up
// (the file is outside input: a crash or a full disk cuts it anywhere, and
// a crash can leave zeroed blocks). The records the reader takes are
// checked against a model written here of what the journal means: one
// record per whole line (ended by a line feed, no longer than a journal
// line, without NUL bytes) whose tab-separated fields are those the cache
// writes: flags ("%d"), URL, size ("%u"), stored and access time ("%lu"),
// then optionally the four refresh values ("%u" each) and the MD5 (32
// lower-case hex digits or "0"). A record written back reads the same.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cache.h"
#include "fuzz_support.h"
#include "settings.h"

namespace {

// Fields at tabs; runs of tabs count as one, none empty.
std::vector<std::string> fields_of(const std::string &line) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < line.size()) {
        size_t tab = line.find('\t', at);
        if (tab == std::string::npos) tab = line.size();
        if (tab > at) fields.push_back(line.substr(at, tab - at));
        at = tab + 1;
    }
    return fields;
}

// Decimal digits only, within max.
bool number(const std::string &text, uint64_t max, unsigned long *out) {
    if (text.empty()) return false;
    unsigned __int128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (unsigned)(c - '0');
        if (value > max) return false;
    }
    if (value > max) return false;
    *out = (unsigned long)value;
    return true;
}

bool flags_number(const std::string &text, int *out) {
    bool negative = !text.empty() && text[0] == '-';
    unsigned long magnitude;
    if (!number(text.substr(negative), negative ? 2147483648ull : 2147483647ull, &magnitude)) return false;
    *out = negative ? (int)(-(long long)magnitude) : (int)magnitude;
    return true;
}

bool digest(const std::string &text) {
    if (text == "0") return true;
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool record_model(const std::string &line, JOURNAL_ENTRY *e) {
    std::vector<std::string> f = fields_of(line);
    if (f.size() < 5 || !flags_number(f[0], &e->flags)) return false;
    // The URL must come back as the same key: no line ends inside it, and
    // its line must fit.
    if (f[1].find_first_of("\r\n") != std::string::npos || f[1].size() > CACHE_JOURNAL_LINE_MAX - 256) return false;
    if (!number(f[2], UINT32_MAX, &e->size) || !number(f[3], UINT64_MAX, &e->stored) ||
        !number(f[4], UINT64_MAX, &e->accessed))
        return false;
    e->key = f[1];
    e->ages = f.size() >= 9;
    if (e->ages) {
        unsigned long *ages[] = {&e->min_age, &e->max_age, &e->default_age, &e->lm_factor};
        for (int i = 0; i < 4; i++)
            if (!number(f[5 + i], UINT32_MAX, ages[i])) return false;
    }
    if (f.size() >= 10) {
        if (!digest(f[9])) return false;
        e->md5 = f[9];
    }
    return true;
}

// The records of a whole journal: a line cut short at the end is no record.
std::vector<JOURNAL_ENTRY> journal_model(const std::string &text) {
    std::vector<JOURNAL_ENTRY> records;
    size_t at = 0;
    for (;;) {
        size_t lf = text.find('\n', at);
        if (lf == std::string::npos) break;
        std::string line = text.substr(at, lf - at);
        at = lf + 1;
        if (line.size() > CACHE_JOURNAL_LINE_MAX - 1 || line.find('\0') != std::string::npos) continue;
        JOURNAL_ENTRY entry;
        if (record_model(line, &entry)) records.push_back(entry);
    }
    return records;
}

bool same(const JOURNAL_ENTRY &a, const JOURNAL_ENTRY &b) {
    return a.flags == b.flags && a.key == b.key && a.size == b.size && a.stored == b.stored &&
           a.accessed == b.accessed && a.ages == b.ages && a.min_age == b.min_age && a.max_age == b.max_age &&
           a.default_age == b.default_age && a.lm_factor == b.lm_factor && a.md5 == b.md5;
}

// What the cache writes for the record, read again.
void written_back(const JOURNAL_ENTRY &entry) {
    CACHEMAP object;
    object.key = strdup(entry.key.c_str());
    object.flags = (unsigned int)entry.flags;
    object.size = (unsigned int)entry.size;
    object.stored = (time_t)entry.stored;
    object.accessed = (time_t)entry.accessed;
    object.min_age = (unsigned int)entry.min_age;
    object.max_age = (unsigned int)entry.max_age;
    object.default_age = (unsigned int)entry.default_age;
    object.lm_factor = (unsigned int)entry.lm_factor;
    snprintf(object.md5, sizeof object.md5, "%s", entry.md5.empty() ? CACHE_MD5_NONE : entry.md5.c_str());
    char written[CACHE_JOURNAL_LINE_MAX + 1];
    int n = CacheSection::journal_line(&object, written, sizeof written);
    free(object.key);
    check(n > 0 && n <= CACHE_JOURNAL_LINE_MAX && written[n - 1] == '\n');
    std::vector<JOURNAL_ENTRY> again = journal_model(std::string(written, (size_t)n));
    check(again.size() == 1);
    JOURNAL_ENTRY expected = entry;
    expected.ages = true;
    if (expected.md5.empty()) expected.md5 = CACHE_MD5_NONE;
    check(same(again[0], expected));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    loglevel = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4 * CACHE_JOURNAL_LINE_MAX) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<JOURNAL_ENTRY> expected = journal_model(text);

    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!file) abort();
    std::vector<JOURNAL_ENTRY> got;
    JOURNAL_ENTRY entry;
    while (CacheSection::journal_next(file, &entry)) got.push_back(entry);
    fclose(file);

    check(got.size() == expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        check(same(got[i], expected[i]));
        written_back(got[i]);
    }
    return 0;
}
