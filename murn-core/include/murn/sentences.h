// Every sentence the native side can show the founder, in one place. The interface's allow-list is
// checked against the string literals of this file, so keep founder sentences here and nowhere else
// (technical lines and log lines stay with their code). "{}" marks where a value is inserted.
// Each area keeps its own section.
#pragma once

#include <string>
#include <initializer_list>
#include <string_view>

namespace murn::sentences {

// Fills the "{}" slots of `pattern` in order.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> values);

// ---- shell, service, start-up and help ----
namespace shell {
// The start-up failure alert's main texts, one per reason the service did not come up.
inline constexpr std::string_view startup_spawn_failed = "I couldn't finish starting.\nOpen MURN again.";
inline constexpr std::string_view startup_exited =
    "I started and then stopped.\nOpen MURN again. If it keeps stopping, copy the details.";
inline constexpr std::string_view startup_not_ready = "I started but didn't respond.\nOpen MURN again.";
}  // namespace shell

// ---- waits for the long AI calls ----
namespace waits {
inline constexpr std::string_view chat_timeout =
    "The AI took too long to answer, so your message got no reply. Send it again, or pick another model.";
inline constexpr std::string_view plan_timeout =
    "The AI took too long to make the plan, so no plan was made. Ask for the plan again, or pick another model.";
inline constexpr std::string_view build_timeout = "The AI took too long to write the change, so I stopped waiting.";
inline constexpr std::string_view transcription_timeout =
    "Turning your recording into text took too long, so I stopped waiting. Try recording again.";
inline constexpr std::string_view no_connection =
    "Something inside me didn't answer, so nothing happened. Quit MURN and open it again, then try again.";
}  // namespace waits

// ---- provider keys and key checks ----
namespace keys {
inline constexpr std::string_view unknown_provider_not_saved = "That provider isn't supported, so the key wasn't saved.";
inline constexpr std::string_view unsupported_provider = "That provider isn't supported.";
// Provider display name.
inline constexpr std::string_view missing_key = "There's no {} key on this computer yet. Add one in Settings → API Keys.";
// Provider display name, then the keyring's failure text.
inline constexpr std::string_view missing_key_with_reason =
    "There's no {} key on this computer yet. Add one in Settings → API Keys. ({})";
// The browser's failure text.
inline constexpr std::string_view browser_did_not_open = "Could not open your browser: {}";
inline constexpr std::string_view key_not_accepted =
    "That key was not accepted. Check you copied all of it, or make a new one.";
// Provider display name.
inline constexpr std::string_view provider_did_not_answer =
    "{} didn't answer. Check your internet connection and try again.";
}  // namespace keys

// ---- projects and reading ----
namespace projects {
inline constexpr std::string_view folder_too_wide =
    "That folder is too big to be a project. Pick or create a folder just for this project.";
inline constexpr std::string_view file_manager_did_not_open = "The file manager didn't open.";
// The chat's answer when the AI still asks to read after the last reading round.
inline constexpr std::string_view could_not_look_further =
    "I couldn't look at more files for this question, so I can't answer it from your project. Ask about one part at a time.";
// A build that refuses its planned files; the file's shown name, or "one of the planned files".
inline constexpr std::string_view build_input_holds_key =
    "I stopped before building. {} holds something that looks like a key, and I won't send that to the AI. The key has to come out of that file before I can change it.";
inline constexpr std::string_view build_input_secret_file =
    "I stopped before building. {} is a kind of file that can hold passwords or keys, and I won't send that to the AI.";
inline constexpr std::string_view build_input_outside =
    "I stopped before building. {} is outside your project, and I only change files inside it.";
inline constexpr std::string_view build_input_linked =
    "I stopped before building. {} is linked to another file, so I can't tell what I would be changing.";
inline constexpr std::string_view build_input_not_code_or_text =
    "I stopped before building. {} is not a code or text file, and I only change those.";
inline constexpr std::string_view build_input_not_text = "I stopped before building. {} is not a text file, so I can't change it.";
inline constexpr std::string_view build_input_too_large = "I stopped before building. {} is too large for me to change safely.";
inline constexpr std::string_view build_input_not_checked = "I couldn't check the files for keys, so I didn't build. Try again.";
inline constexpr std::string_view build_input_hides_text =
    "I stopped before building. This plan names a file whose name has characters that could hide text.";
inline constexpr std::string_view build_input_name_too_long =
    "I stopped before building. This plan names a file whose name is longer than your computer allows.";
inline constexpr std::string_view planned_file_unnamed = "one of the planned files";
// A project folder too wide to read, one per kind.
inline constexpr std::string_view read_folder_disk = "I can't read files here because this project's folder is your whole disk.";
inline constexpr std::string_view read_folder_home =
    "I can't read files here because this project's folder is your whole home folder.";
inline constexpr std::string_view read_folder_above_home =
    "I can't read files here because this project's folder holds your whole home folder.";
inline constexpr std::string_view read_folder_library =
    "I can't read files here because this project's folder is inside your computer's Library folder.";
inline constexpr std::string_view read_folder_system =
    "I can't read files here because this project's folder is one of your computer's system folders.";
inline constexpr std::string_view read_folder_other_user =
    "I can't read files here because this project's folder is another person's home folder.";
inline constexpr std::string_view read_folder_secret =
    "I can't read files here because this project's folder is one that holds passwords or keys.";
}  // namespace projects

// ---- chat, plans, threads, dictation ----
namespace chat {
// What holds the key: "Your message", "An earlier message in this chat", "Your plan request".
inline constexpr std::string_view key_in_text = "{} holds something that looks like a key, and I won't send that to the AI.";
inline constexpr std::string_view could_not_check_text = "I couldn't check your message for keys, so I didn't send it.";
// A recording over the size the shell sends.
inline constexpr std::string_view recording_too_long =
    "That recording is too long, so I couldn't turn it into text. Record a shorter one.";
}  // namespace chat

// ---- dashboard, update notice, tab icons ----
namespace dashboard {
}  // namespace dashboard

// ---- check engines ----
namespace checks {
inline constexpr std::string_view nothing_changed =
    "None of your files were changed, and nothing was saved to your project's history.";
// Keys in the files the AI returned: the key's label and the file's shown name.
inline constexpr std::string_view key_found_in_file = "I found what looks like {} in {}, so I stopped the build.";
inline constexpr std::string_view one_of_the_files = "one of the files";
// "that key" or "those keys".
inline constexpr std::string_view anyone_could_use = "Anyone who can see your files could use {}.";
// "the key" or "the keys".
inline constexpr std::string_view keep_key_out = "Ask for the change again, and say {} must stay out of your files.";
// Keys in the saved plan: the labels joined.
inline constexpr std::string_view key_in_plan =
    "I found what looks like {} in the plan for this build, so I stopped the build.";
inline constexpr std::string_view plan_holds_message =
    "I save the message you typed into the plan, so a key pasted into the chat ends up there too.";
inline constexpr std::string_view plan_key_cut_out = " I took the key out of the saved plan.";
inline constexpr std::string_view plan_deleted =
    " I deleted the saved plan, because that was the only way to get the key out of it.";
// The paths of the returned files with keys, joined.
inline constexpr std::string_view also_key_in = " I also found what looks like a key in {}.";
inline constexpr std::string_view ask_without_key = " Ask for the change again, without pasting the key.";
// The labels joined, then plan_holds_message.
inline constexpr std::string_view stuck_key_in_plan =
    "I found what looks like {} in the plan for this build, so I stopped the build. {} That key is still in a file "
    "on your computer, and I couldn't remove it. This is a security risk: anyone who gets the file can use the key. "
    "Delete the file yourself. I won't build in this project again until it's gone. Then ask for the change again, "
    "without pasting the key.";
// The labels joined.
inline constexpr std::string_view stuck_key_in_file =
    "I won't build in this project while a file in it holds what looks like {}. I couldn't remove the key from that "
    "file. This is a security risk: anyone who gets the file can use the key. Delete the file yourself, then build "
    "again.";
// Followed by a line break and the path.
inline constexpr std::string_view file_is_in_project = "The file is in your project folder:";
// Placeholder notes the AI left in place of code.
inline constexpr std::string_view zub_stopped = "I stopped the build.";
// The files named, then "a note in its place"/"notes in their place", "it"/"them", "that note"/"those notes".
inline constexpr std::string_view zub_new_notes =
    " In {}, the AI left out part of the code and wrote {}. Saving {} would have replaced the missing code with {}.";
// The files named.
inline constexpr std::string_view zub_cannot_tell =
    " In {}, the AI wrote a note where code should be. I couldn't read the file as it was before this build, so I "
    "can't tell whether the note is new.";
inline constexpr std::string_view try_build_again = " Try the build again.";
}  // namespace checks

// ---- project history: a build's change written but not saved ----
namespace history {
inline constexpr std::string_view inside_another_history =
    "I wrote this change to your files, but your project sits inside another folder's history, so nothing was "
    "saved there. The change is still in your files.";
inline constexpr std::string_view could_not_save =
    "I wrote this change to your files, but I couldn't save it to your project's history, so nothing was saved to "
    "your project's history. The change is still in your files.";
inline constexpr std::string_view ask_again_to_save = "Ask for the change again if you want it saved.";
inline constexpr std::string_view disk_full =
    "I wrote this change to your files, but this computer's disk is full, so nothing was saved to your project's "
    "history. The change is still in your files.";
inline constexpr std::string_view free_space_then_ask =
    "Free up some space, then ask for the change again if you want it saved.";

// The lock's age: "ten minutes", "three hours", "13 days".
inline constexpr std::string_view locked_for =
    "I wrote this change to your files, but your project's history has been locked for {}, so nothing was saved to "
    "your project's history. The change is still in your files.";
inline constexpr std::string_view old_lock_advice =
    "A lock held that long usually means a program stopped without unlocking it. If no other program is working "
    "with this project, ask someone who works with your code to clear the lock in your project's hidden history "
    "folder, then ask for the change again if you want it saved.";
inline constexpr std::string_view busy_at_that_moment =
    "I wrote this change to your files, but another program was using your project's history at that moment, so "
    "nothing was saved to your project's history. The change is still in your files.";
inline constexpr std::string_view close_other_program =
    "Close any other program that is saving to this project's history, then ask for the change again if you want "
    "it saved.";
// Follows the first sentence when this build added the history rules to ".gitignore".
inline constexpr std::string_view added_lines = "I also added a few lines to a hidden settings file in your project.";
}  // namespace history

// ---- records: founder, signing key, receipts ----
namespace records {
// The signing key at start-up and before a build, one per refusal.
inline constexpr std::string_view key_could_not_check =
    "I couldn't check my private key on this computer.\nRestart your computer and open MURN again.\nNothing was changed.";
inline constexpr std::string_view key_missing =
    "My private key on this computer is gone.\nIf you restored this computer from a backup, restore your keyring too.";
inline constexpr std::string_view key_mismatch =
    "The private key on this computer isn't the one I have on record.\nRestart your computer and open MURN again.\n"
    "Nothing was changed.";
inline constexpr std::string_view key_without_record =
    "There's a private key on this computer that I have no record of.\nCopy the details. This needs a person to sort "
    "out.";
inline constexpr std::string_view keyring_timeout =
    "The system keyring wouldn't give me my private key.\nRestart your computer and open MURN again.\nNothing was "
    "changed.";
// The founder's name and e-mail address.
inline constexpr std::string_view name_hidden_characters = "A name can't hold line breaks or hidden characters.";
inline constexpr std::string_view name_needs_letters = "A name needs letters you can see, and can't hold < or >.";
inline constexpr std::string_view name_too_long = "A name can be at most {} characters.";
inline constexpr std::string_view email_invalid =
    "That doesn't look like an email address. You can also leave it empty.";
// Why a decision or note is not in the project's history; the interface puts the phrase into its
// history sentence ("..., because {}."), so these are phrases, not sentences.
inline constexpr std::string_view history_no_folder = "the project folder it belongs to is missing";
inline constexpr std::string_view history_other = "something went wrong while saving it";
inline constexpr std::string_view history_linked = "the file, or a folder on the way to it, is a link to somewhere else";
inline constexpr std::string_view history_edited =
    "that file was edited in another program after it was saved there, and those edits stay out of your history";
inline constexpr std::string_view history_nested =
    "your project sits inside another folder's history, and nothing goes into that history";
inline constexpr std::string_view history_no_name = "your project's history has not been told who is saving to it";
inline constexpr std::string_view history_mid_change = "your project's history is partway through another change";
inline constexpr std::string_view history_detached =
    "your project is on an older save rather than its latest work right now";
inline constexpr std::string_view history_busy = "another program was using your project's history at that moment";
inline constexpr std::string_view history_ignored =
    "a hidden settings file in your project tells your history to leave this file out";
inline constexpr std::string_view history_build_moved =
    "this note didn't match that build's save in your project's history";
inline constexpr std::string_view history_not_exact =
    "saving it would have changed more than this one file in your history";
inline constexpr std::string_view history_not_ordinary =
    "your history holds a file of that name that is not an ordinary file";
inline constexpr std::string_view history_unconfirmed = "what your history held afterwards wasn't exactly this file";
}  // namespace records

// ---- builds ----
namespace build {
inline constexpr std::string_view nothing_saved =
    "None of your files were changed, and nothing was saved to your project's history.";
inline constexpr std::string_view signer_added =
    "I added only one file: a small file of my own that stays in your project for every build.";
inline constexpr std::string_view could_not_start = "I couldn't start the build. Try again.";
inline constexpr std::string_view stopped = "Stopped. Nothing was changed.";
// A stop after this build published its signer file, which stays.
inline constexpr std::string_view stopped_signer =
    "Stopped. Your files are as they were. I added only one file: a small file of my own that stays in your project "
    "for every build.";
inline constexpr std::string_view no_folder =
    "This project has no folder, so there's nowhere to build. Nothing was written. Close this project and open the "
    "folder again.";
inline constexpr std::string_view partial_location =
    "This project's location is incomplete, so there's no way to tell which folder it is. Nothing was written. Close "
    "this project and open the folder again.";
inline constexpr std::string_view folder_missing =
    "This project's folder is missing. It may have been moved, renamed or deleted since you opened it. Nothing was "
    "written. Find the folder and open it again.";
inline constexpr std::string_view plan_name_unusable =
    "I couldn't find this plan, so I changed nothing. Nothing was written. Make the plan again, then build it.";
inline constexpr std::string_view folder_not_registered =
    "This folder isn't the one I have on record for this project, so I changed nothing. Nothing was written. Close "
    "this project and open the folder again.";
inline constexpr std::string_view cannot_protect =
    "I couldn't protect your files for this build, so I changed nothing. None of your files were changed, and nothing "
    "was saved to your project's history. Make the plan again, then build it.";
inline constexpr std::string_view no_changes_returned =
    "I changed nothing, because the AI returned no changes for this plan. None of your files were changed, and nothing "
    "was saved to your project's history. Ask for the change again if you expected one.";
inline constexpr std::string_view plan_unreadable_for_keys =
    "I couldn't read the plan for this build to check it for keys, so I stopped the build. None of your files were "
    "changed, and nothing was saved to your project's history. Try the build again.";
// The plan was read, but the check for held keys could not run on it.
inline constexpr std::string_view plan_not_checked_for_keys =
    "I couldn't check the plan for this build for keys, so I stopped the build. None of your files were changed, "
    "and nothing was saved to your project's history. Try the build again.";
inline constexpr std::string_view no_change =
    "I changed nothing: the AI returned your files exactly as they already were, so nothing was saved to your "
    "project's history. If the change you asked for isn't in your project, build it again or ask for it in other "
    "words.";
inline constexpr std::string_view tests_failed =
    "Your project's tests failed after this change, so nothing was saved to your project's history. Your files hold "
    "the change. Check them, then ask for the change again if you want it saved.";
inline constexpr std::string_view tests_unfinished =
    "I wrote this change to your files, but I couldn't finish checking it, so nothing was saved to your project's "
    "history. Your files hold the change. Check them, then ask for the change again if you want it saved.";
// The same ends when the disk filled up.
inline constexpr std::string_view cannot_protect_disk_full =
    "This computer's disk is full, so I couldn't protect your files for this build, and I changed nothing. None of "
    "your files were changed, and nothing was saved to your project's history. Free up some space, then try the "
    "build again.";
inline constexpr std::string_view write_put_back_disk_full =
    "This computer's disk is full, so I couldn't finish saving this build's files, and I put every file back. "
    "Nothing was changed. Free up some space, then try the build again.";
inline constexpr std::string_view write_put_back_signer_disk_full =
    "This computer's disk is full, so I couldn't finish saving this build's files, and I put every file back. Your "
    "files are as they were. {} Free up some space, then try the build again.";
// Followed by what was left.
inline constexpr std::string_view write_incomplete_disk_full =
    "This computer's disk is full, so I couldn't finish saving this build's files, and I couldn't put all of them "
    "back.";
inline constexpr std::string_view write_failed_no_way_back_disk_full =
    "This computer's disk is full, so I couldn't finish saving this build's files, and there was no way to put them "
    "back. Some of your files may hold part of the change. Nothing was saved to your project's history. Free up "
    "some space, then check your files before you build again.";
inline constexpr std::string_view write_failed_no_way_back =
    "I couldn't finish saving this build's files, and there was no way to put them back. Some of your files may hold "
    "part of the change. Nothing was saved to your project's history.";
inline constexpr std::string_view repo_notice =
    "I added a few lines to a hidden settings file in your project, so your project's history can hold each build's "
    "plan, each decision you confirm with your yes, and my note after each build. Nothing else in the file was "
    "changed.";
inline constexpr std::string_view repo_notice_short =
    "I also added a few lines to a hidden settings file in your project.";
inline constexpr std::string_view record_not_saved_busy =
    "Your change was saved to your project's history, but I couldn't save my record of this build there, because "
    "your project's history was locked at that moment.";
inline constexpr std::string_view record_not_saved =
    "Your change was saved to your project's history, but I couldn't save my record of this build there.";
// A build that found the restore point of an earlier build that never ended.
inline constexpr std::string_view interrupted_put_back =
    "The last build was interrupted before it finished, so I put back every file it had changed.";
inline constexpr std::string_view interrupted_partly =
    "The last build was interrupted before it finished, and I couldn't put back all of its files, so check your "
    "files before you build again.";
inline constexpr std::string_view interrupted_unreadable =
    "The last build was interrupted before it finished, and I couldn't tell what your files held before it, so I "
    "left them as they are.";
// A build that ended before it could answer, after its change was saved to the history.
inline constexpr std::string_view interrupted_committed =
    "The last build saved its change to your project's history before MURN closed, so the change stays in your "
    "files.";
// Where the earlier bytes of files a put-back could not restore were kept: in the project, or
// elsewhere (a folder named whole).
inline constexpr std::string_view kept_before = "What {} held before the build is kept in {} in your project folder.";
inline constexpr std::string_view kept_before_elsewhere = "What {} held before the build is kept in {}.";
// Files left out of the AI's answer.
inline constexpr std::string_view only_deletions =
    "I can't delete files yet, so I changed nothing. {} {} still in your project, and you can delete {} yourself.";
inline constexpr std::string_view left_out_only = "I changed nothing, because I left out the only file the AI returned.";
inline constexpr std::string_view left_out_both = "I changed nothing, because I left out both files the AI returned.";
inline constexpr std::string_view left_out_all = "I changed nothing, because I left out all {} files the AI returned.";
inline constexpr std::string_view saved_left_out_one =
    "I saved the planned change and left out one file the AI also returned.";
inline constexpr std::string_view saved_left_out_some =
    "I saved the planned change and left out {} files the AI also returned.";
inline constexpr std::string_view not_in_plan = " {} {} not in the plan.";
inline constexpr std::string_view already_exists_one = " {} already exists in your project, so it stays as it is.";
inline constexpr std::string_view already_exists_some = " {} already exist in your project, so they stay as they are.";
inline constexpr std::string_view outside = "pointed outside your project folder";
inline constexpr std::string_view hides_text_one = "had a name with characters that could hide text";
inline constexpr std::string_view hides_text_some = "had names with characters that could hide text";
inline constexpr std::string_view looks_like_key_one = "had a name that looks like a key";
inline constexpr std::string_view looks_like_key_some = "had names that look like keys";
inline constexpr std::string_view protected_one = "pointed into a folder a build may not change";
inline constexpr std::string_view protected_some = "pointed into folders a build may not change";
inline constexpr std::string_view unusable = "came back incomplete";
inline constexpr std::string_view too_large_one = "was too large for a build to write";
inline constexpr std::string_view too_large_some = "were too large for a build to write";
inline constexpr std::string_view name_too_long_one = "had a name longer than your computer allows";
inline constexpr std::string_view name_too_long_some = "had names longer than your computer allows";
// Each is "{subject} {first}. {second}.".
inline constexpr std::string_view cannot_delete_one = "was meant to be deleted";
inline constexpr std::string_view cannot_delete_one_then =
    "I can't delete files yet, so it stays exactly as it was: it's still in your project, and you can delete it "
    "yourself";
inline constexpr std::string_view cannot_delete_some = "were meant to be deleted";
inline constexpr std::string_view cannot_delete_some_then =
    "I can't delete files yet, so they stay exactly as they were: they're still in your project, and you can delete "
    "them yourself";
inline constexpr std::string_view ask_again = " {} Ask for the change again.";
inline constexpr std::string_view if_you_want = " If you want {}, ask for {}.";
// Files that changed while the build ran.
// "{head} {as you left it}. {tail}" without a signer file, "{head} {as you left it}. {signer_added}
// {nothing_in_history} {ask_if_still_wanted}" with one.
inline constexpr std::string_view changed_during_nothing = "I stopped before writing anything, because {}.";
inline constexpr std::string_view changed_during_nothing_tail = "{} Ask for the change again if you still want it.";
inline constexpr std::string_view changed_during_signer = "I stopped before writing any of your files, because {}.";
inline constexpr std::string_view nothing_in_history = "Nothing was saved to your project's history.";
inline constexpr std::string_view ask_if_still_wanted = "Ask for the change again if you still want it.";
inline constexpr std::string_view as_you_left_it = "It is as you left it";
inline constexpr std::string_view as_you_left_them = "They are as you left them";
inline constexpr std::string_view changed_after_one =
    "I wrote this change to your files, but {} {} before I could save it to your project's history.";
inline constexpr std::string_view changed_after_some =
    "I wrote this change to your files, but these files changed before I could save it to your project's history: {}.";
inline constexpr std::string_view so_nothing_saved = "{} So nothing was saved to your project's history, and {}.";
inline constexpr std::string_view stays_now = "it stays as it is now";
inline constexpr std::string_view stay_now = "they stay as they are now";
inline constexpr std::string_view rest_still_there = " The rest of the change is still in your files.";
inline constexpr std::string_view check_then_ask =
    " Check your files, then ask for the change again if you want it saved.";
// A build undone.
inline constexpr std::string_view page_undone =
    "Your page broke with this change, so I put every file back. Nothing was changed. The page stopped with an error "
    "while it was loading.";
inline constexpr std::string_view page_undone_signer =
    "Your page broke with this change, so I put every file back. Your files are as they were. {} The page stopped "
    "with an error while it was loading.";
// Followed by what was left.
inline constexpr std::string_view page_undo_incomplete =
    "Your page broke with this change, and I couldn't put all of it back.";
inline constexpr std::string_view write_put_back =
    "I couldn't finish saving this build's files, so I put every file back. Nothing was changed. Try the build again.";
inline constexpr std::string_view write_put_back_signer =
    "I couldn't finish saving this build's files, so I put every file back. Your files are as they were. {} Try the "
    "build again.";
inline constexpr std::string_view write_incomplete =
    "I couldn't finish saving this build's files, and I couldn't put all of them back.";
inline constexpr std::string_view saved_again_one = " {} was saved again during this change, so it stays as it is now.";
inline constexpr std::string_view saved_again_some =
    " {} were saved again during this change, so they stay as they are now.";
inline constexpr std::string_view could_not_put_back = " I couldn't put {} back.";
inline constexpr std::string_view check_it =
    " That file may still hold part of the change. Nothing was saved to your project's history. Check it before you "
    "build again.";
inline constexpr std::string_view check_them =
    " These files may still hold part of the change. Nothing was saved to your project's history. Check them before "
    "you build again.";
// The builder's corrections.
inline constexpr std::string_view created_as_new =
    "I created {} as a new file: the plan said to change it, but it didn't exist yet.";
inline constexpr std::string_view created_one_as_new =
    "I created one of the planned files as a new file: the plan said to change it, but it didn't exist yet.";
}  // namespace build

}  // namespace murn::sentences
