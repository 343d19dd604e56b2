/*
 * Keeps the id of the last handled event in memory and, when a path is given, in a one-line file.
 * load() comes first, since it sets the path that note() and save() depend on. After that note()
 * replaces the id and marks the file as behind, and save() writes only while that mark is set.
 */
#include "resume_point.h"

#include "glib_ptr.h"

namespace qorucli {

// Checks the form alone: a sequence number too large for 64 bits still passes. The shortest id has
// 18 characters, such as "000000000000000a-7", and the longest 37.
bool looksLikeEventId(const std::string& text)
{
    constexpr size_t kEpochDigits = 16;
    constexpr size_t kMaxSeqDigits = 20;
    // The length test comes first, so that indexing the "-" stays inside the text.
    if (text.size() < kEpochDigits + 2 || text.size() > kEpochDigits + 1 + kMaxSeqDigits || text[kEpochDigits] != '-')
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool fits =
            i < kEpochDigits ? g_ascii_isxdigit(c) && !g_ascii_isupper(c) : i == kEpochDigits || g_ascii_isdigit(c);
        if (!fits)
            return false;
    }
    return true;
}

bool ResumePoint::load(const std::string& path, std::string& error)
{
    m_path = path;
    if (path.empty())
        return true;
    qoru::GUniqueOut<GError> failure;
    gchar* contents = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, nullptr, &failure.out())) {
        // A missing file is the normal first run: the id stays as it was and save() creates the
        // file later.
        if (g_error_matches(failure.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT))
            return true;
        error = std::string("--resume-file: ") + failure->message;
        return false;
    }
    qoru::GUnique<char> owned(contents);
    // g_strstrip works in place and returns the same pointer, so `owned` still frees the right
    // block; it also drops the newline that save() appends.
    std::string id = g_strstrip(contents);
    if (!looksLikeEventId(id)) {
        g_printerr("qoru: %s holds no event id; subscribing without resuming\n", path.c_str());
        return true;
    }
    m_id = id;
    return true;
}

void ResumePoint::note(const std::string& id)
{
    // A repeated id leaves m_unsaved alone, so a write that is still due stays due.
    if (id.empty() || id == m_id)
        return;
    m_id = id;
    m_unsaved = !m_path.empty();
}

bool ResumePoint::save(std::string& error)
{
    if (!m_unsaved)
        return true;
    std::string line = m_id + "\n";
    qoru::GUniqueOut<GError> failure;
    // Written to a new file in the same directory and renamed over the old one: a reader, or
    // the next run after a crash, finds the old id or the new one, never a part.
    if (!g_file_set_contents_full(m_path.c_str(), line.data(), gssize(line.size()), G_FILE_SET_CONTENTS_CONSISTENT,
                                  0644, &failure.out())) {
        error = std::string("cannot write ") + m_path + ": " + failure->message;
        return false;
    }
    // Cleared only after a successful write; after a failure the next save() tries again.
    m_unsaved = false;
    return true;
}

} // namespace qorucli
