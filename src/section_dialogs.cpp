// Web configuration dialogs: how a section renders its page and the form of
// one entry, how every field renders its input and reads it back from a
// submitted form, and how a form's action is applied to the section in
// memory. Changes reach the configuration file only through a save.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <iterator>
#include <string>

#include "field.h"
#include "filebuf.h"
#include "interface.h"
#include "lockguard.h"
#include "log.h"
#include "misc.h"
#include "regexp.h"
#include "section.h"
#include "xml.h"

namespace {

// Addf cuts long results, so texts of unbounded length go in with Add.
void put(Filebuf *page, const std::string &text) { page->Add(text.data(), (long long)text.size()); }

// Text for the tooltip's EnterContent('title', 'text') inside an attribute.
std::string tooltip(const std::string &text) { return html_escape(text, 1 | 4); }

// Each message is escaped and becomes one list item, inside a row spanning both columns so it fits
// the two-column dialog tables it is shown in.
void errors_show(Filebuf *page, const StringList &errors) {
    page->Addf("<tr><td colspan=\"2\"><ul style=\"color: rgb(102, 0, 0);\">\n");
    for (const std::string &message : errors) put(page, "<li>" + html_escape(message, 0) + "</li>\n");
    page->Addf("</ul></td></tr>\n");
}

// "id" as strtol reads it in base 10, or -1 for none.
bool form_id(const CGIMap &form, int *id) {
    std::string text = form.get("id");
    // A missing or empty id returns false and leaves *id untouched, so callers keep their -1. Text
    // that is not a number, such as "abc", still counts as an id: strtol gives 0.
    if (text.empty()) return false;
    *id = (int)strtol(text.c_str(), nullptr, 10);
    return true;
}

// Input names come from the field's index in its vector. Position 3 gives "F3", and its extra
// inputs are "F3_active", "F3_2" and "F3_<value>". Display and read must therefore walk the same
// vector in the same order.
std::string key(int position) { return "F" + std::to_string(position); }

// Writes one option per value, escaped, and marks the current choice "selected" so the select
// opens on it.
void select_options(Filebuf *page, const StringSelectVector &values) {
    for (const StringSelect &s : values)
        put(page, "<option value=\"" + html_escape(s.value, 0) + "\" " + (s.selected ? "selected" : "") + ">" +
                      html_escape(s.comment, 0) + "\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// One field

void Field::dialog_display(Filebuf *page, const CGIMap &, int position, bool *odd) const {
    // A disabled field writes no row and leaves *odd alone, so the shown rows keep alternating
    // their classes.
    if (!enabled) return;
    const std::string k = key(position);
    // comment and desc go through tooltip() because they sit inside a script string within an
    // attribute. The visible label is escaped plainly.
    put(page, std::string("<tr class=\"") + (*odd ? "entryfieldodd" : "entryfieldeven") +
                  "\"><td width=\"20%\" onMouseOver=\"EnterContent('" + tooltip(comment) + "', '" + tooltip(desc) +
                  "'); Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">" +
                  html_escape(comment, 0) + "</td><td>");
    *odd = !*odd;
    // A checked box without a value attribute is sent as "on". Field::read compares against
    // exactly that text.
    if (optional)
        put(page, "<input type=\"checkbox\" name=\"" + k + "_active\" " + (active ? "checked" : "") +
                      ">active &nbsp;&nbsp;&nbsp;");
    switch (type) {
        case FIELD_BOOL: {
            // Only the exact text "true" checks Yes. Any other stored text, empty included, checks
            // No.
            bool yes = string_value == "true";
            put(page, "Yes: <input type=\"radio\" name=\"" + k + "\" value=\"true\" " + (yes ? "checked" : "") + "> ");
            put(page, "No: <input type=\"radio\" name=\"" + k + "\" value=\"false\" " + (yes ? "" : "checked") + "> ");
            break;
        }
        // Every radio shares the name k, so the form sends only the chosen value. Field::read
        // looks that value up among the choices.
        case FIELD_STRING_SELECT_ONE:
            for (const StringSelect &s : select_vector)
                put(page, "<font onMouseOver=\"EnterContent('" + tooltip(s.comment) + "', '" + tooltip(s.desc) +
                              "'); Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">" +
                              html_escape(s.comment, 0) + ": </font><input type=\"radio\" name=\"" + k + "\" value=\"" +
                              html_escape(s.value, 0) + "\" " + (s.selected ? "checked" : "") + "> ");
            break;
        // Each choice gets its own checkbox named k_<value>. Field::read tests every one of these
        // names for "on".
        case FIELD_STRING_SELECT_MANY:
            page->Addf("<table class=\"checklist\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n");
            for (const StringSelect &s : select_vector)
                put(page, "<tr><td onMouseOver=\"EnterContent('" + tooltip(s.comment) + "', '" + tooltip(s.desc) +
                              "'); Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">" +
                              html_escape(s.comment, 0) + "</td><td><input type=\"checkbox\" name=\"" + k + "_" +
                              html_escape(s.value, 0) + "\" " + (s.selected ? "checked" : "") + "></td></tr>\n");
            page->Addf("</table>");
            break;
        // The two ends are separate selects, k and k_2, each filled from its own list of choices.
        case FIELD_STRING_RANGE:
            put(page, "<select name=\"" + k + "\">");
            select_options(page, select_vector);
            put(page, "</select>&nbsp;to <select name=\"" + k + "_2\">");
            select_options(page, select_vector2);
            page->Addf("</select>");
            break;
        case FIELD_INT_RANGE:
            // Only numbers and the short key go in here, so the length limit of Addf is not
            // reached.
            page->Addf(
                "<input type=\"text\" name=\"%s\" size=\"%d\" value=\"%d\"> to <input type=\"input\" "
                "name=\"%s_2\" size=\"%d\" value=\"%d\">",
                k.c_str(), width, int_value, k.c_str(), width, int_value2);
            break;
        case FIELD_MULTILINE_STRING:
            put(page, "<textarea name=\"" + k + "\" cols=\"80\" rows=\"8\" wrap=\"virtual\">" +
                          html_escape(string_value, 0) + "</textarea>");
            break;
        // Every other type, numbers and lists included, edits its text form, string_value, in one
        // line of the field's width.
        default:
            put(page, "<input type=\"text\" name=\"" + k + "\" value=\"" + html_escape(string_value, 0) + "\" size=\"" +
                          std::to_string(width) + "\">");
            break;
    }
    page->Addf("</td></tr>\n");
}

// Reads this field's inputs back from a submitted form. Each type keeps string_value, the text the
// document is written from, next to its parsed value. A parse failure comes out of the string_to_*
// helpers or the range check, and FieldVector::read catches it.
void Field::read(const CGIMap &form, int position) {
    if (!enabled) return;
    const std::string k = key(position);
    const std::string value = form.get(k);
    // An unticked optional field only becomes inactive. Its values stay as they were, so ticking
    // it again later brings them back.
    if (optional) {
        active = form.get(k + "_active") == "on";
        if (!active) return;
    }
    switch (type) {
        case FIELD_INT:
            string_value = value;
            int_value = string_to_int(value);
            break;
        case FIELD_UINT:
            string_value = value;
            uint_value = string_to_uint(value);
            break;
        case FIELD_FILE_SIZE:
            string_value = value;
            uint_value = string_to_filesize(value);
            break;
        case FIELD_LONG_FILE_SIZE:
            string_value = value;
            ulonglong_value = string_to_longfilesize(value);
            break;
        case FIELD_DOUBLE:
            string_value = value;
            double_value = string_to_double(value);
            break;
        case FIELD_BOOL:
            // Only these two texts load again from the document.
            int_value = value == "true" ? 1 : 0;
            string_value = int_value ? "true" : "false";
            break;
        case FIELD_STRING: string_value = value; break;
        case FIELD_MULTILINE_STRING:
            // The list is emptied and only the raw text is kept.
            string_list.clear();
            string_value = value;
            break;
        case FIELD_STRING_SELECT_ONE: {
            // As at load: any letter case names the choice, anything else is
            // refused with the field's message.
            int index = select_vector.case_indexof(value);
            select_vector.reset();
            select_vector[index].selected = true;
            int_value = index;
            string_value = value;
            break;
        }
        // Bit i of int_value marks choice i. With choices a, b and c and boxes a and c ticked,
        // int_value is 5, string_value is "a,c" and string_list holds a and c. With no box ticked,
        // all three are empty or zero.
        case FIELD_STRING_SELECT_MANY:
            string_value.clear();
            string_list.clear();
            int_value = 0;
            select_vector.reset();
            for (size_t i = 0; i < select_vector.size(); i++) {
                if (form.get(k + "_" + select_vector[i].value) != "on") continue;
                select_vector[i].selected = true;
                int_value |= 1 << i;
                string_list.push_back(select_vector[i].value);
                if (!string_value.empty()) string_value += ",";
                string_value += select_vector[i].value;
            }
            break;
        case FIELD_STRING_LIST:
            string_value = value;
            string_list.clear();
            // The comma-separated text is also kept whole in string_value, for writing back.
            string_list.parse(value, ",");
            break;
        case FIELD_IP_RANGE_LIST:
            string_value = value;
            ip_range_list.clear();
            ip_range_list.parse(value);
            break;
        case FIELD_PORT_RANGE_LIST:
            string_value = value;
            port_range_list.clear();
            port_range_list.parse(value);
            break;
        case FIELD_STRING_RANGE: {
            // A member outside the possible values would make a document that
            // no longer loads.
            const std::string second = form.get(k + "_2");
            int first_index = select_vector.case_indexof(value);
            int second_index = select_vector2.case_indexof(second);
            select_vector.reset();
            select_vector2.reset();
            select_vector[first_index].selected = true;
            select_vector2[second_index].selected = true;
            int_value = first_index;
            int_value2 = second_index;
            // Stored as "first,second", the same shape as the two halves read from the form.
            string_value = value + "," + second;
            break;
        }
        case FIELD_INT_RANGE: {
            const std::string second = form.get(k + "_2");
            int first_value = string_to_int(value);
            int second_value = string_to_int(second);
            // Both ends must lie in [low, high]. With low 0 and high 23, "5" and "30" throw before
            // any assignment, so the field keeps its old range.
            if (first_value < low || first_value > high || second_value < low || second_value > high)
                throw ConfigError();
            int_value = first_value;
            int_value2 = second_value;
            string_value = value + "," + second;
            break;
        }
        default: break;
    }
}

// ---------------------------------------------------------------------------
// Field vectors and entries

void FieldVector::dialog_display(Filebuf *page, const CGIMap &form) const {
    // odd starts false, so the first shown row gets "entryfieldeven".
    bool odd = false;
    for (size_t k = 0; k < size(); k++) (*this)[k].dialog_display(page, form, (int)k, &odd);
}

// Reads every field even after one fails, so the page can list all problems at once. Fields read
// before a failure are already changed, so callers read into a copy and keep it only when the list
// is empty.
StringList FieldVector::read(const CGIMap &form) {
    StringList errors;
    for (size_t k = 0; k < size(); k++) {
        Field &field = (*this)[k];
        try {
            field.read(form, (int)k);
        } catch (const ConfigError &) {
            // The message joins the field's label with its nature(), for example a label followed
            // by " must be " and the kind of value expected.
            errors.push_back(field.comment + " must be " + field.nature());
        }
    }
    return errors;
}

StringList Item::read(const CGIMap &form) { return fields.read(form); }

// ---------------------------------------------------------------------------
// Section pages

void Section::interface(Filebuf *page, const CGIMap &form, CONNECTION_T *, const StringList &errors) {
    // The read lock is held for the whole page, so entries cannot change between the options and
    // the subsection lists.
    SectionReadLock lock(this);
    const std::string matchname = form.get("matchname");
    const std::string matchvalue = form.get("matchvalue");
    page->Addf("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%%\">\n");
    put(page, "<tr><td><table class=\"sectiondesc\" width=\"100%\"><tr class=\"listhead1\"><td>" +
                  html_escape(name, 0) + " section</td></tr>\n<tr><td>" + html_escape(desc, 1) +
                  "</td></tr></table></td></tr>\n");

    // The global options form appears only when the section has options and no match filter was
    // given. A filtered view lists only entries.
    if (!options.empty() && matchname.empty() && matchvalue.empty()) {
        page->Addf(
            "<tr><td align=\"center\"><table class=\"entryeditdialog\">\n"
            "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n");
        if (!errors.empty()) errors_show(page, errors);
        // The action "global" is sent without an id. interface_action treats any such action other
        // than "add" as a change to the section's options.
        put(page, "<form action=\"config\" method=\"POST\">\n<input type=\"hidden\" name=\"section\" value=\"" +
                      html_escape(name, 0) + "\">\n<input type=\"hidden\" name=\"action\" value=\"global\">\n");
        options.dialog_display(page, form);
        page->Addf(
            "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
            "value=\"Submit\"></td></tr>\n</form></table></td></tr>\n");
    }

    // A filter that is not given stays null and is passed to Item::match as such. The compiled
    // patterns are freed after the loop.
    regex_posix_t *name_pattern = matchname.empty() ? nullptr : reg_compile(matchname.c_str(), 1);
    regex_posix_t *value_pattern = matchvalue.empty() ? nullptr : reg_compile(matchvalue.c_str(), 1);
    // A disabled subsection is left out entirely, its Add link included.
    for (const Subsection &subsection : subsections) {
        if (!subsection.enabled) continue;
        put(page,
            "<tr><td><br><table class=\"subsectionheader\" width=\"100%\"><tr class=\"listhead\">"
            "<td onMouseOver=\"EnterContent('" +
                tooltip(subsection.comment) + "', '" + tooltip(subsection.desc) +
                "'); Activate();\" onMouseOut=\"deActivate();\"><b>" + html_escape(subsection.comment, 0) +
                "</b></td><td align=\"right\"><a href=\"config?section=" + html_escape(name, 0) + "&amp;subsection=" +
                html_escape(subsection.name, 0) + "&amp;dialog=show\">Add</a></td></tr></table></td></tr>\n");
        for (const Item &item : subsection.items) {
            if (!item.match(name_pattern, value_pattern)) continue;
            page->Addf("<tr><td align=\"center\"><table class=\"entrydialog\">\n");
            item.display(page, true);
            page->Addf("</table></td></tr>\n");
        }
    }
    if (name_pattern) reg_free(name_pattern);
    if (value_pattern) reg_free(value_pattern);
    page->Addf("</table>\n");
}

// Renders the form for one entry. With an id it edits that entry's fields; without one it adds
// from the subsection's template. On errors it shows only the messages and no form.
void Section::interface_dialog(Filebuf *page, const CGIMap &form, CONNECTION_T *, const StringList &errors) {
    SectionReadLock lock(this);
    int id = -1;
    bool with_id = form_id(form, &id);
    Subsection *subsection = subsection_get(form.get("subsection"));
    // A disabled subsection gives an empty page. An unknown one goes on and is reported below.
    if (subsection && !subsection->enabled) return;
    page->Addf(
        "<table class=\"entryeditdialog\">\n"
        "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n");
    if (!errors.empty()) {
        errors_show(page, errors);
        page->Addf("</table>\n");
        return;
    }
    const Item *item = nullptr;
    if (with_id && subsection) {
        // The loop runs to the end, so if two entries shared an id, the last one would be edited.
        for (const Item &candidate : subsection->items)
            if (candidate.id == id) item = &candidate;
    }
    // Either the subsection is unknown, or an id was given that no entry of it has. An add form
    // needs no entry.
    if (!subsection || (with_id && !item)) {
        StringList missing;
        missing.push_back(subsection ? "Entry ID doesn't exist" : "Subsection doesn't exist");
        errors_show(page, missing);
        page->Addf("</table>\n");
        return;
    }
    put(page, "<form action=\"config\" method=\"POST\">\n<input type=\"hidden\" name=\"section\" value=\"" +
                  html_escape(name, 0) + "\">\n<input type=\"hidden\" name=\"subsection\" value=\"" +
                  html_escape(subsection->name, 0) + "\">\n");
    if (item)
        page->Addf(
            "<input type=\"hidden\" name=\"action\" value=\"edit\">\n"
            "<input type=\"hidden\" name=\"id\" value=\"%d\">\n",
            id);
    else page->Addf("<input type=\"hidden\" name=\"action\" value=\"add\">\n");
    (item ? item->fields : subsection->templ).dialog_display(page, form);
    page->Addf(
        "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
        "value=\"Submit\"></td></tr>\n</form></table>\n");
}

// Moves the entry at position within list as a "shift" action asks.
static void entry_shift(ItemList &list, ItemList::iterator position, const std::string &direction) {
    // Up and down exchange the two entries' contents by copying, as the comments note for their
    // ids. An entry already at that end, or an unknown direction, leaves the list unchanged.
    if (direction == "up" || direction == "down") {
        bool up = direction == "up";
        if (up ? position == list.begin() : std::next(position) == list.end()) return;
        ItemList::iterator other = up ? std::prev(position) : std::next(position);
        Item moved(*position);  // a new id
        *position = *other;     // the neighbour keeps its id
        *other = moved;
    } else if (direction == "top") {
        if (position == list.begin()) return;
        // The copy is inserted before the original is erased, so the entry is never absent from
        // the list.
        list.push_front(Item(*position));
        list.erase(position);
    } else if (direction == "bottom") {
        if (std::next(position) == list.end()) return;
        list.push_back(Item(*position));
        list.erase(position);
    }
}

// An entry pattern that does not compile would leave its rule without that
// condition (and the saved file could not be loaded again): it is refused
// like any other value the entry's field cannot take.
void Section::patterns_refuse(const Subsection &subsection, const FieldVector &fields, StringList *errors) const {
    // The subsection's index comes from its address within subsections. It must therefore be an
    // element of this section's own vector, not a copy.
    const Field *fault = pattern_fault((size_t)(&subsection - subsections.data()), fields);
    if (fault)
        errors->push_back(fault->comment + " must be a valid regular expression: the pattern " + fault->string_value +
                          " does not compile");
}

// Applies one form action to the section in memory and returns the messages of anything refused.
// Nothing is written to the configuration file here.
StringList Section::interface_action(Filebuf *, const CGIMap &form, CONNECTION_T *) {
    StringList errors;
    {
        // The write lock covers the change and update(), so readers see either the old state or
        // the finished new one.
        SectionWriteLock lock(this);
        int id = -1;
        bool with_id = form_id(form, &id);
        const std::string subsection_name = form.get("subsection");
        Subsection *subsection = subsection_get(subsection_name);
        const std::string action = form.get("action");
        // A disabled subsection or a form without an action returns at once. This skips both
        // update() and the sync stamp.
        if ((subsection && !subsection->enabled) || action.empty()) return errors;

        if (action == "add") {
            if (!subsection) {
                errors.push_back("Subsection doesn't exist");
                return errors;
            }
            // The new entry is built from the subsection and gets the form's values. Only an entry
            // with no errors, patterns included, is appended.
            Item entry(*subsection);
            errors = entry.read(form);
            if (errors.empty()) patterns_refuse(*subsection, entry.fields, &errors);
            if (errors.empty()) subsection->items.push_back(Item(entry));
        } else if (!with_id) {
            FieldVector copy = options;
            errors = copy.read(form);
            // Into the same fields: readers keep pointers to their members.
            if (errors.empty())
                for (size_t k = 0; k < options.size(); k++) options[k] = copy[k];
        } else {
            ItemList::iterator position;
            bool found = false;
            if (subsection) {
                for (position = subsection->items.begin(); position != subsection->items.end(); ++position)
                    if (position->id == id) {
                        found = true;
                        break;
                    }
            }
            // Reached both for an unknown subsection and for an id that no entry of it has.
            if (!found) {
                errors.push_back("Entry ID doesn't exist");
                return errors;
            }
            ItemList &list = subsection->items;
            if (action == "delete") {
                list.erase(position);
            } else if (action == "edit") {
                // The form is read into a copy, so a refused edit leaves the entry exactly as it
                // was.
                FieldVector copy = position->fields;
                errors = copy.read(form);
                if (errors.empty()) patterns_refuse(*subsection, copy, &errors);
                if (errors.empty()) position->fields = copy;
            } else if (action == "clone") {
                // The clone is checked for patterns that do not compile, and is inserted just
                // before the original.
                patterns_refuse(*subsection, position->fields, &errors);
                if (errors.empty()) list.insert(position, Item(*position));
            } else if (action == "shift") {
                entry_shift(list, position, form.get("direction"));
            }
        }
        // Runs after every action that got this far, including ones whose errors changed nothing,
        // and including an unknown action with a valid id.
        update();
    }

    // Every change moves the stamp, also within one second, so a slave that
    // took the export a moment earlier still sees the change.
    {
        MutexLock held(&documentlock);
        time_t now = time(nullptr);
        // If the stamp is 100 and now is also 100, the stamp becomes 101. If now is 105, it
        // becomes 105. The stamp therefore always increases.
        documentsynctime = now > documentsynctime ? now : documentsynctime + 1;
    }
    return errors;
}
