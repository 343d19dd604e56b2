// The id of the last event qoru handled, which a subscribe resumes from on every connect: kept in
// memory, and with --resume-file in a file as well, so that a new run of qoru resumes too.
#pragma once

#include <string>

namespace qorucli {

class ResumePoint {
public:
    // Takes the id kept in `path` (empty: no file). A file that does not exist yet gives no id;
    // one that holds no event id is warned of and ignored. False, with `error`, when the file
    // cannot be read.
    bool load(const std::string& path, std::string& error);

    const std::string& id() const { return m_id; }
    // The id of an event handled (its line written), or where a subscription stands.
    void note(const std::string& id);

    // Whether the file is behind the id.
    bool unsaved() const { return m_unsaved; }
    // Writes the id to the file, whole or not at all (a new file renamed over the old one).
    // False, with `error`, when it cannot be written.
    bool save(std::string& error);

private:
    std::string m_path;
    std::string m_id;
    bool m_unsaved = false;
};

// Whether `text` has the form of an event id: 16 lower-case hex digits, "-", a decimal number.
bool looksLikeEventId(const std::string& text);

} // namespace qorucli
