// The configuration document: loading into sections, saving, URL loads.
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "global.h"
#include "misc.h"
#include "origin_fixture.h"
#include "serverpool.h"

using namespace origintest;

namespace {

// A configuration document for "testsec" with a value for every field.
const char full_document[] = R"XML(<?xml version="1.0"?>
<!-- outside the root -->
<korvantel>
  <other><keep>me</keep></other>
  <testsec>
    <!-- a comment inside the section -->
    <count>12</count>
    <size>4294967295</size>
    <flag>false</flag>
    <label>hi there</label>
    <colour>blue</colour>
    <palette>red,Blue</palette>
    <names>x,,y</names>
    <clients>10.0.0.0-10.255.255.255</clients>
    <ports>80,443</ports>
    <days>tue,SUN</days>
    <hours>8,17</hours>
    <limit>2M</limit>
    <text>line one
line two &lt;b&gt; &amp;</text>
    <quota>5g</quota>
    <ratio>1.25</ratio>
    <extra active="true">extra value</extra>
    <hidden>not read</hidden>
    <allow><enabled>true</enabled><comment>first</comment><profiles>staff</profiles><weight active="false">9</weight><range>5,3</range><days>mon,fri</days></allow>
    <allow><enabled>FALSE</enabled><comment>second</comment><profiles></profiles><weight active="TRUE">4</weight><range>0,10</range><days>sat,sun</days></allow>
    <deny><enabled>true</enabled><comment>denied</comment><profiles/><weight>2</weight><range>1,1</range><days>mon,mon</days></deny>
    <unknown>ignored</unknown>
  </testsec>
</korvantel>
)XML";

// Returns full_document with only the first occurrence of from replaced by to. If from is absent,
// the current test fails through EXPECT_NE but the unchanged text is still returned, so the caller
// carries on with the full document.
std::string edited(const std::string &from, const std::string &to) {
    std::string text = full_document;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Each test gets its own temporary directory, test_definition as the definition, no held document,
// slave at 0 (which FileLoadRecordsTheTimeOnlyOnAMaster treats as a master) and a new TestSection
// to load into.
class XmlTest : public testing::Test {
protected:
    TempDir dir;
    // The section that loads are checked against. Several tests replace it with a new one so that
    // they start from its initial values rather than from an earlier load.
    std::unique_ptr<TestSection> section;

    void SetUp() override {
        definition_use(test_definition);
        document_forget();
        slave = 0;
        section.reset(new TestSection());
    }
    // Drops the section and the held document and puts slave back to 0, so nothing loaded here is
    // seen by the next test.
    void TearDown() override {
        section.reset();
        document_forget();
        slave = 0;
    }
    // Writes the text to a file named by name in the test's directory and loads it with
    // config_load. The default clear of 3 replaces everything.
    // ClearDecidesBetweenAppendingAndReplacing shows that 0 appends entries and 1 replaces them.
    // The result is 1 when the document was taken and 0 when it was refused.
    int load(const std::string &text, int clear = 3, const char *name = "korvantel.xml") {
        return config_load(clear, dir.write(name, text).c_str());
    }
    // Options are indexed in the order of the testsec elements in full_document: 0 is count, 4
    // colour, 5 palette, 9 days, 12 text, 15 extra and 16 hidden.
    const Field &option(int k) { return section->options[k]; }
    // Subsection 0 holds the allow entries and 1 the deny entries. Subsection 2 has no element in
    // full_document, so it stays empty.
    ItemList &entries(int k) { return section->subsections[k].items; }
};

// One load of full_document checks how each field type turns text into values. Selections are
// stored as an index or a bit mask over the choices red,green,blue, and day ranges are indexes
// into mon to sun.
TEST_F(XmlTest, LoadsEveryType) {
    ASSERT_EQ(load(full_document), 1);
    EXPECT_EQ(section->updates, 1);
    EXPECT_EQ(option(0).int_value, 12);
    // 4294967295 is the largest 32-bit unsigned value, and it is accepted;
    // FlawedValuesEndTheProgram shows that 4294967296 is refused.
    EXPECT_EQ(option(1).uint_value, 4294967295u);
    EXPECT_EQ(option(2).int_value, 0);
    EXPECT_EQ(option(3).string_value, "hi there");
    // blue is choice 2 of red,green,blue, so the index is 2 and only select_vector[2] is marked.
    EXPECT_EQ(option(4).int_value, 2);
    EXPECT_FALSE(option(4).select_vector[1].selected);
    EXPECT_TRUE(option(4).select_vector[2].selected);
    // A list selection is a bit mask with bit i for choice i: red is 1 and blue is 4, so
    // "red,Blue" gives 5.
    EXPECT_EQ(option(5).int_value, 5);
    // The list holds the choices as spelt in the definition, the text as written.
    EXPECT_EQ(option(5).string_list, StringList("red,blue", ","));
    EXPECT_EQ(option(5).string_value, "red,Blue");
    EXPECT_TRUE(option(5).select_vector[0].selected && !option(5).select_vector[1].selected);
    // "x,,y" splits into three strings, and the empty one in the middle is kept.
    EXPECT_EQ(option(6).string_list.size(), 3u);
    EXPECT_TRUE(option(7).ip_range_list.has("10.1.2.3"));
    EXPECT_FALSE(option(7).ip_range_list.has("11.0.0.0"));
    EXPECT_EQ(option(7).ip_range_list.text, "10.0.0.0-10.255.255.255");
    EXPECT_TRUE(option(8).port_range_list.has(443));
    EXPECT_FALSE(option(8).port_range_list.has(8080));
    // With mon as 0, tue gives 1 and SUN gives 6, whatever the letter case.
    EXPECT_EQ(option(9).int_value, 1);
    EXPECT_EQ(option(9).int_value2, 6);
    EXPECT_TRUE(option(9).select_vector[1].selected);
    EXPECT_TRUE(option(9).select_vector2[6].selected);
    EXPECT_FALSE(option(9).select_vector2[1].selected);
    EXPECT_EQ(option(10).int_value, 8);
    EXPECT_EQ(option(10).int_value2, 17);
    // 2M is read as 2 × 1048576 = 2097152 bytes.
    EXPECT_EQ(option(11).uint_value, 2097152u);
    EXPECT_EQ(option(12).string_value, "line one\nline two <b> &");
    // 5g is read as 5 × 1073741824 = 5368709120, which needs the 64-bit field.
    EXPECT_EQ(option(13).ulonglong_value, 5368709120ull);
    EXPECT_DOUBLE_EQ(option(14).double_value, 1.25);
    EXPECT_TRUE(option(15).active);
    EXPECT_EQ(option(15).string_value, "extra value");
    EXPECT_EQ(option(16).string_value, "h");  // disabled: never read

    // The document has two allow elements, one deny element and nothing for subsection 2.
    ASSERT_EQ(entries(0).size(), 2u);
    const Item &first = entries(0).front();
    EXPECT_EQ(first.fields[0].int_value, 1);
    EXPECT_EQ(first.fields[1].string_value, "first");
    // The attribute active="false" switches the weight off in the first entry.
    EXPECT_FALSE(first.fields[3].active);
    EXPECT_EQ(first.fields[3].string_value, "9");  // the text is replaced, the value kept
    EXPECT_EQ(first.fields[3].int_value, 1);
    EXPECT_EQ(first.fields[4].int_value, 5);  // the first may exceed the second
    EXPECT_EQ(first.fields[4].int_value2, 3);
    const Item &second = entries(0).back();
    // The second entry's enabled is written FALSE and reads as 0. The flag option, in contrast, is
    // refused at start-up when written True.
    EXPECT_EQ(second.fields[0].int_value, 0);
    // active="TRUE" counts as true; the attribute is matched without regard to letter case.
    EXPECT_TRUE(second.fields[3].active);
    EXPECT_EQ(second.fields[3].int_value, 4);
    EXPECT_EQ(entries(1).size(), 1u);
    EXPECT_TRUE(entries(2).empty());
    // Entries from the document have ids of their own.
    EXPECT_NE(first.id_get(), second.id_get());
}

// The first allow entry has days mon,fri. Only index 0 (mon) is marked in the first vector and
// only index 4 (fri) in the second.
TEST_F(XmlTest, StringRangeEntryShowsItsValuesSelected) {
    ASSERT_EQ(load(full_document), 1);
    const Field &days = entries(0).front().fields[5];
    for (size_t i = 0; i < days.select_vector.size(); i++) {
        EXPECT_EQ(days.select_vector[i].selected, i == 0) << i;
        EXPECT_EQ(days.select_vector2[i].selected, i == 4) << i;
    }
}

TEST_F(XmlTest, SelectValuesFollowTheDocument) {
    // The mask is preset to 0xff, so the expected 5 shows that the load replaces the mask rather
    // than adding bits to it; 0xff | 5 would still be 0xff.
    section->options[5].int_value = 0xff;
    ASSERT_EQ(load(edited("<palette>red,Blue</palette>", "<palette>red,blue</palette>")), 1);
    EXPECT_EQ(option(5).int_value, 5);

    // Any letter case names the choice; the text stays as written.
    ASSERT_EQ(load(edited("<colour>blue</colour>", "<colour>BLUE</colour>")), 1);
    // BLUE still selects choice 2, the same as blue.
    EXPECT_EQ(option(4).int_value, 2);
    EXPECT_TRUE(option(4).select_vector[2].selected);
    EXPECT_EQ(option(4).string_value, "BLUE");
}

// An empty integer element reads as 0 with an empty text and is not refused. An empty flag, range
// or colour ends the program, as FlawedValuesEndTheProgram shows.
TEST_F(XmlTest, MissingValuesOfForgivingTypesReadAsEmpty) {
    ASSERT_EQ(load(edited("<count>12</count>", "<count></count>")), 1);
    EXPECT_EQ(option(0).int_value, 0);
    EXPECT_EQ(option(0).string_value, "");
}

// A document written before a field existed: every field it lacks takes the
// definition's default, whatever its type, and the rest loads as written.
TEST_F(XmlTest, MissingElementsTakeTheirDefaults) {
    // older is full_document with each listed element cut out, every one at its first occurrence.
    std::string older = full_document;
    for (const char *element :
         {"<count>12</count>", "<flag>false</flag>", "<colour>blue</colour>", "<palette>red,Blue</palette>",
          "<names>x,,y</names>", "<clients>10.0.0.0-10.255.255.255</clients>", "<ports>80,443</ports>",
          "<days>tue,SUN</days>", "<hours>8,17</hours>",
          "<extra active=\"true\">extra value</extra>", "<enabled>true</enabled><comment>first",
          "<weight active=\"false\">9</weight>", "<range>5,3</range>"}) {
        size_t at = older.find(element);
        ASSERT_NE(at, std::string::npos) << element;
        // The key for the first allow's enabled also names its following comment, so it matches
        // that entry only. The comment text is then put back, which removes only the enabled
        // element.
        std::string keep = strncmp(element, "<enabled>", 9) == 0 ? "<comment>first" : "";
        older.replace(at, strlen(element), keep);
    }
    // Earlier values go: a later load without the element gives the default
    // again, never the value of the document before.
    ASSERT_EQ(load(full_document), 1);
    ASSERT_EQ(option(0).int_value, 12);
    // A second load, so updates is expected to reach 2.
    ASSERT_EQ(load(older), 1);
    EXPECT_EQ(section->updates, 2);
    // count falls back to the definition's 5, both as the value and as the text "5".
    EXPECT_EQ(option(0).int_value, 5);
    EXPECT_EQ(option(0).string_value, "5");
    EXPECT_EQ(option(1).uint_value, 4294967295u);  // present: as written
    // The missing flag takes the default 1, although the previous document had false.
    EXPECT_EQ(option(2).int_value, 1);
    EXPECT_EQ(option(4).int_value, 1);  // the definition's selected choice
    EXPECT_TRUE(option(4).select_vector[1].selected);
    EXPECT_FALSE(option(4).select_vector[2].selected);
    // The default palette mask is 2, so only green is selected.
    EXPECT_EQ(option(5).int_value, 2);
    EXPECT_EQ(option(6).string_list, StringList("a,b", ","));
    EXPECT_TRUE(option(7).ip_range_list.has("11.0.0.0"));
    EXPECT_TRUE(option(8).port_range_list.has(80));
    EXPECT_FALSE(option(8).port_range_list.has(443));
    EXPECT_EQ(option(9).int_value, 0);  // no preselection: the whole range
    EXPECT_EQ(option(9).int_value2, 6);
    // hours defaults to the full 0 to 23 range.
    EXPECT_EQ(option(10).int_value, 0);
    EXPECT_EQ(option(10).int_value2, 23);
    // The missing optional extra takes the default: inactive, with text "x".
    EXPECT_FALSE(option(15).active);
    EXPECT_EQ(option(15).string_value, "x");

    ASSERT_EQ(entries(0).size(), 2u);
    const Item &first = entries(0).front();
    // The missing enabled reads as 1, and the missing weight reads as inactive with value 1. These
    // are the same values the template gives when an active attribute is unreadable.
    EXPECT_EQ(first.fields[0].int_value, 1);
    EXPECT_EQ(first.fields[1].string_value, "first");
    EXPECT_EQ(first.fields[2].string_value, "staff");
    EXPECT_FALSE(first.fields[3].active);
    EXPECT_EQ(first.fields[3].int_value, 1);
    // The first entry's missing range takes the default 0,10.
    EXPECT_EQ(first.fields[4].int_value, 0);
    EXPECT_EQ(first.fields[4].int_value2, 10);
    EXPECT_EQ(first.fields[5].int_value, 0);  // present: as written
    EXPECT_EQ(first.fields[5].int_value2, 4);
    // The second entry kept its own weight element, so its 4 loads unchanged.
    EXPECT_EQ(entries(0).back().fields[3].int_value, 4);
    EXPECT_EQ(entries(1).size(), 1u);

    // Saved, the document holds every field.
    const std::string saved = dir.file("saved.xml");
    ASSERT_TRUE(config_save(saved.c_str()));
    TiXmlDocument out;
    ASSERT_TRUE(out.LoadFile(saved.c_str()));
    TiXmlElement *element = out.RootElement()->FirstChildElement("testsec");
    ASSERT_TRUE(element);
    // Defaults that were filled in are written out: count as 5, extra with active="false" and the
    // first allow's range as 0,10.
    EXPECT_STREQ(element->FirstChildElement("count")->GetText(), "5");
    EXPECT_STREQ(element->FirstChildElement("extra")->Attribute("active"), "false");
    EXPECT_STREQ(element->FirstChildElement("allow")->FirstChildElement("range")->GetText(), "0,10");
}

// One case: the text to replace in full_document, the text to put in its place and the pattern the
// exit output must match.
struct Flawed {
    const char *from;
    const char *to;
    const char *message;  // a regular expression
};

TEST_F(XmlTest, FlawedValuesEndTheProgram) {
    // With the threadsafe style, each EXPECT_EXIT runs the test again in a freshly started child
    // instead of a fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Some cases are out of range rather than malformed. 4294967296 is one past the 32-bit
    // maximum. 99999999999 does not fit count. 4g is 4294967296 bytes, too large for limit, while
    // quota takes 5g. 5,11 passes the upper bound of range, which is 10. In several patterns "."
    // stands in for the parentheses of "(see manual)".
    const Flawed cases[] = {
        {"<enabled>true</enabled><comment>first", "<enabled>yes</enabled><comment>first",
         "flawed XML file, section testsec, element allow: enabled must be true or false, but it is given value yes"},
        {"<flag>false</flag>", "<flag></flag>",
         "flawed XML file, section testsec, element : flag must be true or false, but it is given value \n"},
        {"<flag>false</flag>", "<flag/>", "element : flag must be true or false, but it is given value \n"},
        {"<range>5,3</range>", "<range></range>", "element allow: range must be a couple of integers"},
        {"<flag>false</flag>", "<flag>True</flag>", "element : flag must be true or false, but it is given value True"},
        {"<range>5,3</range>", "<range>5,11</range>",
         "element allow: range must be a couple of integers between 0 and 10 inclusive, but it is given value 5,11"},
        {"<range>5,3</range>", "<range>5</range>", "range must be a couple of integers"},
        {"<count>12</count>", "<count>12x</count>", "element : count must be an integer, but it is given value 12x"},
        {"<size>4294967295</size>", "<size>one</size>", "size must be a positive integer"},
        {"<size>4294967295</size>", "<size>-1</size>", "size must be a positive integer, but it is given value -1"},
        {"<size>4294967295</size>", "<size>4294967296</size>", "size must be a positive integer"},
        {"<count>12</count>", "<count>99999999999</count>", "count must be an integer, but it is given value 9"},
        {"<limit>2M</limit>", "<limit>4g</limit>", "limit must be a file size"},
        {"<quota>5g</quota>", "<quota>-5g</quota>", "quota must be a file size"},
        {"<colour>blue</colour>", "<colour>purple</colour>",
         "colour must be a string among these values : red,green,blue, but it is given value purple"},
        {"<colour>blue</colour>", "<colour></colour>", "colour must be a string among these values"},
        {"<palette>red,Blue</palette>", "<palette>red,purple</palette>",
         "palette must be a list of strings among these values : red,green,blue"},
        {"<clients>10.0.0.0-10.255.255.255</clients>", "<clients>10.0.0.1,,10.0.0.2</clients>",
         "clients must be an IP range list .see manual., but it is given value 10.0.0.1,,10.0.0.2"},
        {"<clients>10.0.0.0-10.255.255.255</clients>", "<clients>10.0.0.300</clients>",
         "clients must be an IP range list .see manual., but it is given value 10.0.0.300"},
        {"<ports>80,443</ports>", "<ports>0</ports>", "ports must be a port range list"},
        {"<days>tue,SUN</days>", "<days>tue,xyz</days>",
         "days must be a couple of strings among these values : mon,tue,wed,thu,fri,sat,sun, but it is given "
         "value tue,xyz"},
        {"<limit>2M</limit>", "<limit>2 parsecs</limit>", "limit must be a file size .for example 120, 10K, 1M."},
        {"<quota>5g</quota>", "<quota>k</quota>", "quota must be a file size"},
        {"<ratio>1.25</ratio>", "<ratio>abc</ratio>", "ratio must be a floating point number"},
    };
    // The child turns a 0 from config_load into exit code 1 and a success into 0, so a case passes
    // only when the document is refused. log_to_stderr makes the logged flaw visible to the
    // pattern match.
    for (const Flawed &c : cases) {
        SCOPED_TRACE(c.from);
        // Every case overwrites the same file in the test directory.
        const std::string path = dir.write("flawed.xml", edited(c.from, c.to));
        // At start-up the loader logs the flaw and refuses the document; the
        // start-up then ends the program with that line.
        EXPECT_EXIT((log_to_stderr(), exit(config_load(3, path.c_str(), true) == 0 ? 1 : 0)),
                    testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(XmlTest, FlawedValuesAfterStartUpChangeNothing) {
    ASSERT_EQ(load(full_document), 1);
    const int updates = section->updates;
    const size_t allowed = entries(0).size();
    // The flawed entry comes after good options and good entries: none of
    // them may be taken either.
    for (int clear : {0, 1}) {
        SCOPED_TRACE(clear);
        // Two edits are made: count becomes 77, which is valid, and the deny entry's range becomes
        // 1,11, which is past the upper bound of 10.
        std::string text = edited("<count>12</count>", "<count>77</count>");
        // rfind is used so that the last range is edited. "<range>1,1</range>" appears only in the
        // deny entry.
        size_t last = text.rfind("<range>1,1</range>");
        ASSERT_NE(last, std::string::npos);
        text.replace(last, strlen("<range>1,1</range>"), "<range>1,11</range>");
        // The load is refused both when appending (clear 0) and when replacing (clear 1). count
        // stays 12, the entry count is unchanged and no update is counted.
        EXPECT_EQ(config_load(clear, dir.write("flawed.xml", text).c_str()), 0);
        EXPECT_EQ(option(0).int_value, 12);
        EXPECT_EQ(entries(0).size(), allowed);
        EXPECT_EQ(section->updates, updates);
    }
}

// An unreadable active attribute on an optional option stops loading of this section, but load
// still returns 1.
TEST_F(XmlTest, OptionalOptionWithWrongActiveStopsThatSection) {
    const char *variants[] = {"<extra active=\"maybe\">x</extra>", "<extra active=\"\">x</extra>"};
    for (const char *variant : variants) {
        SCOPED_TRACE(variant);
        // A new section for each variant, so the second variant does not start from what the first
        // one loaded.
        section.reset(new TestSection());
        ASSERT_EQ(load(edited("<extra active=\"true\">extra value</extra>", variant)), 1);
        // Options before extra take their values, while hidden keeps its initial "h" and no update
        // is counted.
        EXPECT_EQ(option(0).int_value, 12);  // options before it are loaded
        EXPECT_EQ(option(16).string_value, "h");
        EXPECT_TRUE(entries(0).empty());  // entries untouched
        EXPECT_EQ(section->updates, 0);
        // trywrlock returning 0 shows that the failed load released the section's lock.
        EXPECT_EQ(pthread_rwlock_trywrlock(&section->rwlock), 0);  // the lock was released
        pthread_rwlock_unlock(&section->rwlock);
    }
}

// In an entry, an unreadable active attribute does not stop the load.
TEST_F(XmlTest, EntryFieldWithWrongActiveKeepsTemplateStateAndEntryIsAdded) {
    ASSERT_EQ(load(edited("<weight active=\"TRUE\">4</weight>", "<weight active=\"maybe\">4</weight>")), 1);
    ASSERT_EQ(entries(0).size(), 2u);
    const Field &weight = entries(0).back().fields[3];
    // The field keeps the template's state, inactive with value 1, and ignores the written 4.
    EXPECT_FALSE(weight.active);
    EXPECT_EQ(weight.int_value, 1);
    EXPECT_EQ(entries(0).back().fields[4].int_value2, 10);  // later fields still load
}

// Each of the three loads counts one update. The two appending loads double the entries to 4 allow
// and 2 deny, and the replacing load brings them back to 2 and 1.
TEST_F(XmlTest, ClearDecidesBetweenAppendingAndReplacing) {
    ASSERT_EQ(load(full_document, 0), 1);
    ASSERT_EQ(load(edited("<count>12</count>", "<count>13</count>"), 0), 1);
    EXPECT_EQ(entries(0).size(), 4u);
    EXPECT_EQ(entries(1).size(), 2u);
    // Options are overwritten even when clear is 0, so the second load's 13 wins.
    EXPECT_EQ(option(0).int_value, 13);
    ASSERT_EQ(load(full_document, 1), 1);
    EXPECT_EQ(entries(0).size(), 2u);
    EXPECT_EQ(entries(1).size(), 1u);
    EXPECT_EQ(option(0).int_value, 12);
    EXPECT_EQ(section->updates, 3);
}

// A document without testsec is still accepted (load returns 1), but the section keeps its values,
// its update count and its entry ids.
TEST_F(XmlTest, DocumentWithoutTheSectionLeavesItAlone) {
    ASSERT_EQ(load(full_document), 1);
    const int before_id = entries(0).front().id_get();
    ASSERT_EQ(load("<korvantel><other/></korvantel>"), 1);
    EXPECT_EQ(section->updates, 1);
    EXPECT_EQ(option(0).int_value, 12);
    ASSERT_EQ(entries(0).size(), 2u);
    EXPECT_EQ(entries(0).front().id_get(), before_id);

    // The next save writes the section's current values at the end of the root.
    const std::string saved = dir.file("saved.xml");
    ASSERT_TRUE(config_save(saved.c_str()));
    TiXmlDocument out;
    ASSERT_TRUE(out.LoadFile(saved.c_str()));
    TiXmlElement *root = out.RootElement();
    // Elements already in the document keep their place; only the missing section is added.
    EXPECT_EQ(root->FirstChildElement()->ValueStr(), "other");
    TiXmlNode *last = root->LastChild();
    ASSERT_TRUE(last && last->ToElement());
    EXPECT_EQ(last->ValueStr(), "testsec");
    EXPECT_STREQ(last->FirstChildElement("count")->GetText(), "12");
}

TEST_F(XmlTest, SaveRewritesSectionsAndKeepsTheRest) {
    ASSERT_EQ(load(full_document), 1);
    const std::string saved = dir.file("saved.xml");
    ASSERT_TRUE(config_save(saved.c_str()));
    TiXmlDocument out;
    ASSERT_TRUE(out.LoadFile(saved.c_str()));
    // The declaration stays first and the comment outside the root follows it.
    EXPECT_TRUE(out.FirstChild()->ToDeclaration());
    ASSERT_TRUE(out.FirstChild()->NextSibling()->ToComment());  // outside the root: kept
    TiXmlElement *root = out.RootElement();
    ASSERT_EQ(root->ValueStr(), "korvantel");
    EXPECT_STREQ(root->FirstChildElement("other")->FirstChildElement("keep")->GetText(), "me");

    TiXmlElement *element = root->FirstChildElement("testsec");
    ASSERT_TRUE(element);
    std::vector<std::string> names;
    // Inside the section only elements are left. The comment is dropped, and so is the unknown
    // element, since expected has no "unknown".
    for (TiXmlNode *child = element->FirstChild(); child; child = child->NextSibling()) {
        ASSERT_TRUE(child->ToElement()) << "only elements remain";
        names.push_back(child->ValueStr());
    }
    const std::vector<std::string> expected = {"count",   "size",  "flag",   "label", "colour", "palette", "names",
                                               "clients", "ports", "days",   "hours", "limit",  "text",    "quota",
                                               "ratio",   "extra", "hidden", "allow", "allow",  "deny"};
    EXPECT_EQ(names, expected);
    EXPECT_STREQ(element->FirstChildElement("hidden")->GetText(), "h");  // disabled: saved with its text
    EXPECT_STREQ(element->FirstChildElement("extra")->Attribute("active"), "true");
    // count is not optional and is written without an active attribute. extra and weight carry
    // theirs.
    EXPECT_EQ(element->FirstChildElement("count")->Attribute("active"), nullptr);
    TiXmlElement *allow = element->FirstChildElement("allow");
    // The inactive weight is saved with its text "9" and active="false".
    EXPECT_STREQ(allow->FirstChildElement("weight")->Attribute("active"), "false");
    EXPECT_STREQ(allow->FirstChildElement("weight")->GetText(), "9");
    EXPECT_EQ(allow->FirstChildElement("profiles")->Attribute("active"), nullptr);
    EXPECT_STREQ(allow->NextSiblingElement("allow")->FirstChildElement("weight")->Attribute("active"), "true");

    // What was saved loads back into the same values, line breaks included.
    section.reset(new TestSection());
    // A new section is loaded from the saved file to check that it reads back into the same
    // values.
    ASSERT_EQ(config_load(3, saved.c_str()), 1);
    EXPECT_EQ(option(12).string_value, "line one\nline two <b> &");
    EXPECT_EQ(option(5).int_value, 5);
    EXPECT_EQ(entries(0).size(), 2u);
    EXPECT_EQ(entries(0).front().fields[3].string_value, "9");
}

// Each refusal must leave the held document pointer unchanged. The cases are an unclosed document,
// text that is not XML, an empty file, a wrong root element and a file with only a comment.
TEST_F(XmlTest, UnusableDocumentsChangeNothing) {
    ASSERT_EQ(load(full_document), 1);
    TiXmlDocument *current = document;
    const char *documents[] = {"<korvantel><testsec>", "not xml at all", "", "<section><testsec/></section>",
                               "<!-- only a comment -->"};
    for (const char *text : documents) {
        SCOPED_TRACE(text);
        EXPECT_EQ(load(text, 3, "bad.xml"), 0);
        EXPECT_EQ(document, current);
    }
    // A missing file and an empty path are refused in the same way.
    EXPECT_EQ(config_load(3, dir.file("missing.xml").c_str()), 0);
    EXPECT_EQ(config_load(3, ""), 0);
    EXPECT_EQ(document, current);
    // The loads that were refused counted no update and left the entries as they were.
    EXPECT_EQ(section->updates, 1);
    EXPECT_EQ(entries(0).size(), 2u);
}

// As a master (slave 0), a file load sets documentsynctime to at least the time taken before it.
// As a slave, the value 5 is left untouched.
TEST_F(XmlTest, FileLoadRecordsTheTimeOnlyOnAMaster) {
    const time_t before = time(nullptr);
    ASSERT_EQ(load(full_document), 1);
    EXPECT_GE(documentsynctime, before);
    slave = 1;
    documentsynctime = 5;
    ASSERT_EQ(load(full_document), 1);
    EXPECT_EQ(documentsynctime, 5);
}

// Configuration documents from a loopback origin, by path: /missing is a
// 404 with a usable body, /open and /wrongroot are unusable, /xml is good.
std::string config_origin_answer(const std::string &head) {
    // The head starts with "GET ", so the path begins at index 4 and ends at the next space. For
    // "GET /xml HTTP/1.1" the space is at 8, which gives "/xml".
    size_t end = head.find(' ', 4);
    std::string path = end == std::string::npos ? "" : head.substr(4, end - 4);
    // The default body is full_document with count set to 99, so a successful fetch can be told
    // apart from the file loaded earlier.
    std::string status = "200 OK", body = edited("<count>12</count>", "<count>99</count>");
    if (path == "/missing") status = "404 Not Found";
    else if (path == "/open") body = "<korvantel>";
    else if (path == "/wrongroot") body = "<other><testsec/></other>";
    else if (path != "/xml" && path != "/kept") status = "500 Server Error";
    // Only /kept omits "Connection: close", leaving it to the client whether the connection stays
    // open.
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           (path == "/kept" ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + body;
}

TEST_F(XmlTest, UrlLoads) {
    ASSERT_EQ(load(full_document), 1);
    documentsynctime = 77;
    TiXmlDocument *current = document;
    // global is swapped for a zeroed GLOBAL_T holding a fresh ServerPool, so the pool's Count can
    // be checked. The original is restored at the end.
    GLOBAL_T *saved_global = global;
    GLOBAL_T local_global;
    memset((void *)&local_global, 0, sizeof local_global);
    local_global.serverpool = new ServerPool();
    global = &local_global;

    // Nobody answers: nothing loads.
    std::string closed = "http://127.0.0.1:" + std::to_string(free_port()) + "/xml";
    // The port comes from free_port and is used with no listener started on it.
    EXPECT_EQ(config_load(1, closed.c_str()), 0);
    EXPECT_EQ(document, current);

    Origin origin;
    origin.answer = [](const std::string &head, int) { return config_origin_answer(head); };
    origin.start();
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port);
    // A 404 is refused even though its body is a usable document.
    EXPECT_EQ(config_load(1, (base + "/missing").c_str()), 0);
    ASSERT_EQ(origin.heads().size(), 1u);
    // The first 22 characters are "GET /missing HTTP/1.1\r": 4 for "GET ", 8 for the path, 9 for "
    // HTTP/1.1" and 1 for the carriage return.
    EXPECT_EQ(origin.heads()[0].compare(0, 22, "GET /missing HTTP/1.1\r"), 0) << origin.heads()[0];
    EXPECT_EQ(header_value(origin.heads()[0], "Host"), "127.0.0.1:" + std::to_string(origin.port));
    EXPECT_EQ(document, current);
    EXPECT_EQ(option(0).int_value, 12);

    for (const char *path : {"/open", "/wrongroot"}) {
        // config_url_load is called directly here. Both an unclosed body and a wrong root element
        // are refused.
        EXPECT_EQ(config_url_load((base + path).c_str(), 1), 0) << path;
        EXPECT_EQ(document, current);
    }
    // One request each for /missing, /open and /wrongroot.
    EXPECT_EQ(origin.heads().size(), 3u);

    EXPECT_EQ(config_load(1, (base + "/xml").c_str()), 1);
    // The fetched document replaces the values: count 99 and two allow entries.
    EXPECT_EQ(option(0).int_value, 99);
    EXPECT_EQ(entries(0).size(), 2u);
    EXPECT_EQ(documentsynctime, 77);  // a URL load does not move the time
    // Fetched while the configuration loads: the server's connection is not
    // kept, even when the server would keep it open.
    EXPECT_EQ(config_load(1, (base + "/kept").c_str()), 1);
    // No connection is left in the pool after the /kept fetch.
    EXPECT_EQ(local_global.serverpool->Count(), 0);

    global = saved_global;
    delete local_global.serverpool;
}

TEST_F(XmlTest, SaveNeedsADocumentAndAWritablePlace) {
    // Before any load there is no document, so there is nothing to save.
    EXPECT_FALSE(config_save(dir.file("never.xml").c_str()));  // no document yet
    ASSERT_EQ(load(full_document), 1);
    EXPECT_FALSE(config_save(""));
    EXPECT_FALSE(config_save(dir.file("no/such/dir.xml").c_str()));
    mkdir(dir.file("adir").c_str(), 0755);
    // Saving onto a directory path fails, and the directory is still a directory afterwards.
    EXPECT_FALSE(config_save(dir.file("adir").c_str()));
    struct stat st;
    ASSERT_EQ(stat(dir.file("adir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    config_xml_build();  // harmless while holding no lock in a single thread
}

// Returns the sorted names in the directory without "." and "..". If the directory cannot be
// opened, the list is empty.
std::vector<std::string> dir_entries(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(XmlTest, SaveReplacesTheFileWholeKeepingModeAndLinks) {
    const std::string path = dir.write("korvantel.xml", full_document);
    chmod(path.c_str(), 0600);
    ASSERT_EQ(config_load(3, path.c_str()), 1);
    // The text of count is changed directly, and the saved file shows that the save writes this
    // text.
    section->options[0].string_value = "21";
    ASSERT_EQ(symlink("korvantel.xml", dir.file("link.xml").c_str()), 0);
    // Saving through the symbolic link leaves the link in place and rewrites the file it points
    // to. The file keeps mode 0600, and no other file is left in the directory.
    ASSERT_TRUE(config_save(dir.file("link.xml").c_str()));

    struct stat st;
    ASSERT_EQ(lstat(dir.file("link.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(file_read(path).find("<count>21</count>"), std::string::npos);
    EXPECT_EQ(dir_entries(dir.path), (std::vector<std::string>{"korvantel.xml", "link.xml"}));
}

// With SIGXFSZ ignored, a write past the 100-byte limit fails with an error instead of killing the
// child. The child exits with 2 if the save claims success and 0 if it reports failure. _exit
// skips the test framework's teardown in the child.
[[noreturn]] void save_with_small_files(const std::string &path) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 100;
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(config_save(path.c_str()) ? 2 : 0);
}

TEST_F(XmlTest, FailedWriteLeavesTheOldFileWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = dir.write("korvantel.xml", full_document);
    ASSERT_EQ(config_load(3, path.c_str()), 1);
    // In a child whose files may not grow past 100 bytes, the write fails.
    EXPECT_EXIT(save_with_small_files(path), testing::ExitedWithCode(0), "");
    // The original file is unchanged and no temporary file is left beside it.
    EXPECT_EQ(file_read(path), full_document);
    EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"korvantel.xml"});
}

// A save cut short by the signal that exceeding the file size limit sends.
[[noreturn]] void save_killed_while_writing(const std::string &path) {
    // SIGXFSZ keeps its default action here, so the write past 100 bytes kills the child before
    // _exit is reached.
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 100;
    setrlimit(RLIMIT_FSIZE, &limit);
    config_save(path.c_str());
    _exit(0);
}

TEST_F(XmlTest, SaveRemovesWhatInterruptedSavesLeft) {
    const std::string path = dir.write("korvantel.xml", full_document);
    ASSERT_EQ(config_load(3, path.c_str()), 1);
    // A forked child, so that what it leaves is in this test's directory.
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) save_killed_while_writing(path);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child has to have died from SIGXFSZ, meaning the save was cut off partway through
    // writing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_EQ(file_read(path), full_document);
    std::vector<std::string> names = dir_entries(dir.path);
    ASSERT_EQ(names.size(), 2u);  // the interrupted save's temporary file
    // The leftover sorts first because "." comes before "k".
    const std::string left = names[0];
    // The name is "." + the file name + "." + six characters + ".korvantel-save".
    // ".korvantel.xml." is 15 characters, so the six run from offset 15 to 20 and the suffix
    // starts at 21.
    EXPECT_EQ(left.size(), std::string(".korvantel.xml.XXXXXX.korvantel-save").size()) << left;
    EXPECT_EQ(left.substr(0, 15), ".korvantel.xml.");
    EXPECT_EQ(left.substr(21), ".korvantel-save");
    // Files that only look alike stay: an administrator's copies, and
    // the daemon's own temporary names for other files.
    const std::vector<std::string> alike = {"korvantel.xml.orig",   "korvantel.xml.12345",
                                            "korvantel.xml.backup", "korvantel.xml.202412",
                                            "korvantel.xml.v2orig", ".korvantel.xml.abcdef",
                                            "korvantel.xml.abcdef.korvantel-save",
                                            ".korvantel.xml.abcdefg.korvantel-save",
                                            ".korvantel.xml.abc-ef.korvantel-save",
                                            ".other.xml.abcdef.korvantel-save"};
    // Each look-alike gets the content "keep" so it can be checked afterwards.
    for (const std::string &name : alike) dir.write(name, "keep");

    // The failure paths leave nothing behind: a rename onto a directory.
    mkdir(dir.file("adir").c_str(), 0755);
    // The failed save onto a directory adds no file, and it leaves the earlier leftover where it
    // was.
    EXPECT_FALSE(config_save(dir.file("adir").c_str()));
    std::vector<std::string> kept = alike;
    kept.push_back("adir");
    kept.push_back("korvantel.xml");
    std::vector<std::string> expected = kept;
    expected.push_back(left);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir_entries(dir.path), expected);

    // The next save of that file removes the leftover and nothing else.
    section->options[0].string_value = "22";
    // A successful save of korvantel.xml removes its own leftover. The look-alikes, the directory
    // and their contents remain.
    ASSERT_TRUE(config_save(path.c_str()));
    EXPECT_NE(file_read(path).find("<count>22</count>"), std::string::npos);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(dir_entries(dir.path), kept);
    for (const std::string &name : alike) EXPECT_EQ(file_read(dir.file(name)), "keep") << name;
}

TEST_F(XmlTest, CursorReadsTextAndActiveAttributes) {
    section.reset();  // the document only, no section to load it into
    ASSERT_EQ(load("<korvantel><testsec>"
                   "<e><a>text</a><b></b><c active=\"TRUE\"/><d active=\"False\"/><f active=\"yes\"/></e>"
                   "<e><a>second</a></e><x/><e><a>third</a></e>"
                   "</testsec></korvantel>"),
              1);
    // The cursor starts at the first e inside testsec and skips other elements when it moves on.
    XmlElement cursor(document, "testsec", "e");
    ASSERT_TRUE(cursor.full());
    EXPECT_EQ(cursor.section_get(), "testsec");
    EXPECT_EQ(cursor.element_get(), "e");
    EXPECT_EQ(cursor.string_read("a"), "text");
    // An empty element and a missing element both read as "".
    EXPECT_EQ(cursor.string_read("b"), "");
    EXPECT_EQ(cursor.string_read("z"), "");
    // No active attribute counts as active. TRUE and False are read in any letter case. "yes" and
    // a missing element throw ConfigError.
    EXPECT_TRUE(cursor.check_active("a"));
    EXPECT_TRUE(cursor.check_active("c"));
    EXPECT_FALSE(cursor.check_active("d"));
    EXPECT_THROW(cursor.check_active("f"), ConfigError);
    EXPECT_THROW(cursor.check_active("z"), ConfigError);
    ASSERT_TRUE(cursor.next());
    EXPECT_EQ(cursor.string_read("a"), "second");
    ASSERT_TRUE(cursor.next());  // skips the other element
    EXPECT_EQ(cursor.string_read("a"), "third");
    EXPECT_FALSE(cursor.next());
    EXPECT_FALSE(cursor.full());
    // Past the last e, string_read still returns "", but check_active throws.
    EXPECT_EQ(cursor.string_read("a"), "");
    EXPECT_THROW(cursor.check_active("a"), ConfigError);

    // A missing section throws. A missing element only gives an empty cursor, and a cursor made
    // without an element name reports "".
    EXPECT_THROW(XmlElement(document, "nosection"), ConfigError);
    EXPECT_FALSE(XmlElement(document, "testsec", "nothing").full());
    EXPECT_EQ(XmlElement(document, "testsec").element_get(), "");
}

TEST_F(XmlTest, SectionSelectNeedsAKorvantelDocument) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TiXmlDocument other;
    other.Parse("<section/>");
    // A root element other than korvantel makes section_select exit with code 1. The logged
    // message names the source location and the function.
    EXPECT_EXIT((log_to_stderr(), section_select(&other, "testsec")), testing::ExitedWithCode(1),
                "src/xml:[0-9]+ in function section_select");
    EXPECT_EXIT((log_to_stderr(), section_select(nullptr, "testsec")), testing::ExitedWithCode(1), "section_select");
}

}  // namespace

// The depth is the deepest element nesting. A self-closing tag adds nothing, and tags inside
// comments, CDATA and attribute values are not counted. For "</a></a><a></a>" the result is 1, so
// stray closing tags do not take the count below zero.
TEST(XmlDepth, CountsElementNestingOnly) {
    struct Case {
        const char *text;
        int depth;
    } cases[] = {
        {"", 0},
        {"<a/>", 0},
        {"<a></a>", 1},
        {"<a><b><c/></b></a>", 2},
        {"<?xml version=\"1.0\"?><a><b></b><b></b></a>", 2},
        {"<a><!-- <b><c><d> --></a>", 1},
        {"<a><![CDATA[<b><c>]]></a>", 1},
        {"<a x=\"<b>\" y='>'><b></b></a>", 2},
        {"<a><b><c>", 3},  // unclosed: counted as far as it goes
        {"</a></a><a></a>", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(xml_nesting_depth(c.text, strlen(c.text)), c.depth) << c.text;
}

TEST(XmlDepth, StopsCountingPastTheLimit) {
    std::string deep;
    for (int i = 0; i < 100000; i++) deep += "<a>";
    // With a limit of 10, the count over 100000 open tags ends between 11 and 11 inclusive.
    // Counting stops soon after passing the limit instead of reaching 100000.
    EXPECT_GT(xml_nesting_depth(deep.data(), deep.size(), 10), 10);
    EXPECT_LE(xml_nesting_depth(deep.data(), deep.size(), 10), 11);
}

TEST(XmlDepth, DeepDocumentsAreRefusedBeforeParsing) {
    std::string text = "<korvantel>";
    for (int i = 0; i < 100000; i++) text += "<a>";
    for (int i = 0; i < 100000; i++) text += "</a>";
    text += "</korvantel>";
    TiXmlDocument doc;
    std::string why;
    // A document nested 100000 levels deep is refused, and the reason says it is nested too
    // deeply.
    EXPECT_FALSE(xml_document_parse(&doc, text, "korvantel", &why));
    EXPECT_NE(why.find("nested deeper than"), std::string::npos) << why;

    struct Case {
        const char *text;
        bool ok;
        const char *why;
    } cases[] = {
        {"<korvantel><general/></korvantel>", true, ""},
        {"<korvantel>\r\n<general>x</general>\r\n</korvantel>", true, ""},
        {"", false, "empty"},
        {"<korvantel><general>", false, "line"},
        {"<other/>", false, "top element"},
    };
    for (const Case &c : cases) {
        TiXmlDocument d;
        std::string reason;
        EXPECT_EQ(xml_document_parse(&d, c.text, "korvantel", &reason), c.ok) << c.text;
        // For the accepted cases why is "", which find always locates, so only the result is
        // checked.
        EXPECT_NE(reason.find(c.why), std::string::npos) << c.text << ": " << reason;
    }
}

// The parser steps over a multi-byte sequence by its first byte's length, so
// a document ending in a cut sequence must not lead it past the end (seen
// under the sanitizer, from the fuzzer).
TEST(XmlParse, CutMultibyteSequenceAtTheEndStaysInTheText) {
    for (const char *tail : {"\xf3", "&\xf3", "<a x='\xf0", "<korvantel>\xff\xf3", "<korvantel>&qu\xe2"}) {
        TiXmlDocument doc;
        std::string why;
        std::string text = std::string("<korvantel><general>") + tail;
        EXPECT_FALSE(xml_document_parse(&doc, text, "korvantel", &why)) << tail;
        // Each refusal has to come with a reason.
        EXPECT_FALSE(why.empty());
    }
    TiXmlDocument doc;
    std::string why;
    std::string crash =
        "<?xml version=\"1z0\"?>\n<korvantel>\r\n<general>><al><x a=\"1ante "
        "A'<![<en</general></korvante4DATA[<&y>]]>\xff\xff]l>>\xff\xff\n\xff\xf3";
    // Only the refusal is checked here, not the reason.
    EXPECT_FALSE(xml_document_parse(&doc, crash, "korvantel", &why));
}
