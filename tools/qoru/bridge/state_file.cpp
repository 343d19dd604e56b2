/*
 * Keeps a map from names to ids in a small text file, one "ID NAME" line per entry. formatState
 * and parseState convert between map and text; the other two functions add the GLib file access
 * and report failure as false with a message. A write replaces the whole file, so it needs the
 * complete map.
 */
#include "state_file.h"

#include "glib_ptr.h"

namespace qorucli::bridge {

std::string formatState(const AckedIds& ids)
{
    std::string text;
    for (const auto& [name, id] : ids) {
        // The id goes first because parseState splits at the first space: a name may contain
        // spaces, an id may not.
        text += id;
        text += ' ';
        text += name;
        text += '\n';
    }
    return text;
}

AckedIds parseState(const std::string& text)
{
    AckedIds ids;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // Advanced before the checks, so that a skipped line cannot be read again without end.
        start = end + 1;
        size_t space = line.find(' ');
        if (space == std::string::npos || space == 0 || space + 1 >= line.size())
            continue;
        ids[line.substr(space + 1)] = line.substr(0, space);
    }
    return ids;
}

bool readStateFile(const std::string& path, AckedIds& ids, std::string& error)
{
    qoru::GUniqueOut<GError> failure;
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &failure.out())) {
        // No file yet counts as an empty state; other failures leave `ids` untouched.
        if (g_error_matches(failure.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            ids.clear();
            return true;
        }
        error = failure->message;
        return false;
    }
    ids = parseState(std::string(contents, length));
    g_free(contents);
    return true;
}

bool writeStateFile(const std::string& path, const AckedIds& ids, std::string& error)
{
    std::string text = formatState(ids);
    qoru::GUniqueOut<GError> failure;
    // CONSISTENT: a temporary file renamed over the old one; DURABLE: synced before the rename.
    if (!g_file_set_contents_full(path.c_str(), text.data(), gssize(text.size()),
                                  GFileSetContentsFlags(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
                                  0600, &failure.out())) {
        error = failure->message;
        return false;
    }
    return true;
}

} // namespace qorucli::bridge
