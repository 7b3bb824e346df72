#pragma once
// The start-up settling of the template files: a template id held by several files (a user's copy
// of a template file, or an older version's rename cut short by a crash) and a rename of this
// program cut between its two steps. Nothing is ever removed or replaced here.
namespace nusk_core::templates {

// Only while holding the data-folder lock, before the server listens (so no client holds an id
// that changes), in two steps:
//
// 1. Of the regular template files holding one id, the file written first (modification time; on
//    equal times the first by file name) keeps it; each other is given a fresh id, written back
//    atomically with every other member of the file kept (WARN "Template file {} held the id {} of
//    {}; it now has the new id {}"). When that write fails, the file stays as it was and is listed
//    as it is (WARN "Template file {} holds the id {} of {} and could not be given a new id: {};
//    both are listed, and a delete removes both"). Files whose id begins with "builtin-" are left
//    as they are.
// 2. Each regular template file that is not its name's file (template_file_path of the name it
//    holds), and is not that file under another path, is moved there by a rename that never
//    replaces anything (INFO "Moved template file {} to {}, the file of its name"); a move that
//    fails (the name's file taken, a read-only disk, a name too long) leaves the file where it is
//    (WARN "Could not move template file {} to {}, the file of its name: {}"). Links and what is
//    not a regular file are left alone, and so are files whose id begins with "builtin-".
void settle_template_files();

// The file steps of settle_template_files, for the tests' step hooks (core/step_hooks.hpp).
enum class TemplateSettleStep { WriteNewId, Move };

}  // namespace nusk_core::templates
