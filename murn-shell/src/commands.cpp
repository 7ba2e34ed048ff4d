/*
 * Maps each command name to a run mode, an answer for a failed worker, and a body, and routes
 * calls through that table. Dispatcher::dispatch finds the row, rejects payloads that are not JSON
 * objects, then either runs the body on the calling thread or submits it to the worker pool. Pool
 * replies come back through post_, so the answer callback runs where post_ delivers it, not on the
 * pool thread. Bodies read their arguments through Args, stop at the first missing or mistyped
 * one, and call the area's function with the shared DaemonState. No exception escapes: inline
 * bodies turn one into a failure, and pool bodies into the row's worker_failure answer or
 * join_error.
 */
#include "commands.h"

#include <exception>
#include <memory>
#include <vector>

#include "murn/diag.h"
#include "build_stops.h"
#include "page_check.h"
#include "startup_error.h"
#include "murn/bridge.h"
#include "murn/architect.h"
#include "murn/chat_relay.h"
#include "murn/founder.h"
#include "murn/help.h"
#include "murn/keychain.h"
#include "murn/message_check.h"
#include "murn/projects.h"
#include "murn/provider_check.h"
#include "murn/receipts.h"
#include "murn/sentences.h"
#include "murn/sessions.h"
#include "murn/state.h"
#include "murn/tab_icon.h"
#include "murn/update_notice.h"
#include "murn/transcribe.h"
#include "murn/truth.h"
#include "murn/truth_history.h"
#include "platform.h"
#include "worker_pool.h"

namespace murn::shell {

// The prefix matches executor_run's own catch. For example, join_error("task panicked: boom")
// gives "Task join error: task panicked: boom".
Reply join_error(std::string_view description) { return fail("Task join error: " + std::string(description)); }

namespace {

// The `history` argument: a list of {role, content}.
Result<std::vector<HistoryMessage>> decode_history(const Args& args) {
  // An absent argument returns Args' own error. A present but unreadable one goes through
  // args.invalid, which names the "history" field.
  auto value = args.value("history");
  if (!value) return fail(value.error());
  auto history = read_history(*value);
  if (!history) return args.invalid("history", history.error());
  return history;
}

// Short aliases keep each table row on one line.
constexpr Runs Inline = Runs::Inline;
constexpr Runs Task = Runs::Task;

// A reveal whose worker failed is told like a project without a listed folder.
Reply reveal_worker_failed(std::string_view) {
  // The description is dropped. The user gets the same sentence as for a project with no listed
  // folder, and the log says the same.
  diag(tag::shell, "Open in Finder: no registered folder for that project");
  return fail(std::string(sentences::projects::file_manager_did_not_open));
}
Reply no_icon(std::string_view) { return fail("no icon"); }

// One row per command: name, where it runs, the answer when its worker fails, and the body, which
// calls the area's core function with the shared state and the arguments. Keep rows grouped by area.
const std::vector<Command> table = {
    // ---- interface notes, log and help ----
    // The file manager is asked over D-Bus, which may wait, so the reveal runs on the pool.
    {"ui_note", Inline, join_error, [](const CommandContext& c) -> Reply {
       auto message = c.args.text("message");
       // The note body runs inline and its argument error is wrapped in a Reply so both branches
       // of the conditional have one type.
       return message ? ui_note(*message) : Reply(fail(message.error()));
     }},
    {"reveal_log_file", Task, join_error, [](const CommandContext& c) { return reveal_log_file(c.state); }},
    {"open_help_email", Inline, join_error, [](const CommandContext& c) { return open_help_email(c.state, c.app.version()); }},

    // ---- provider keys ----
    // The keyring calls may wait for the Secret Service and its unlock prompt, so they run on the pool.
    {"keychain_list", Inline, join_error, [](const CommandContext& c) -> Reply { return keychain_list(c.state); }},
    {"keychain_check", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto provider = c.args.text("provider");
       // A missing or non-text provider ends the command with Args' error before the keyring is
       // touched.
       if (!provider) return Failure{provider.error()};
       return keychain_check(c.state, *provider);
     }},
    {"keychain_store", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto provider = c.args.text("provider");
       if (!provider) return Failure{provider.error()};
       auto key = c.args.text("key");
       if (!key) return Failure{key.error()};
       return keychain_store(c.state, *provider, *key);
     }},
    {"keychain_delete", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto provider = c.args.text("provider");
       if (!provider) return Failure{provider.error()};
       return keychain_delete(c.state, *provider);
     }},
    {"open_key_guide", Inline, join_error,
     [](const CommandContext& c) -> Reply {
       auto provider = c.args.text("provider");
       if (!provider) return Failure{provider.error()};
       return open_key_guide(c.state, *provider);
     }},
    {"open_provider_key_page", Inline, join_error,
     [](const CommandContext& c) -> Reply {
       auto provider = c.args.text("provider");
       if (!provider) return Failure{provider.error()};
       return open_provider_key_page(c.state, *provider);
     }},
    {"provider_verify_key", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto provider = c.args.text("provider");
       if (!provider) return Failure{provider.error()};
       auto key = c.args.text("key");
       if (!key) return Failure{key.error()};
       return provider_verify_key(*provider, *key);
     }},

    // ---- chat, plans, projects, threads, dictation ----
    {"list_projects", Task, join_error, [](const CommandContext& c) -> Reply { return list_projects(c.state); }},
    {"open_project_dialog", Task, join_error,
     [](const CommandContext& c) -> Reply {
       Platform& app = c.app;
       // The dialog gets a callback that refreshes the Open Recent list. It captures the Platform
       // by reference, not the whole context.
       return open_project_dialog(c.state, [&app] { app.refresh_open_recent(); });
     }},
    {"create_project_dialog", Task, join_error,
     [](const CommandContext& c) -> Reply {
       Platform& app = c.app;
       return create_project_dialog(c.state, [&app] { app.refresh_open_recent(); });
     }},
    {"reveal_project_folder", Task, reveal_worker_failed,
     [](const CommandContext& c) -> Reply {
       // This row's worker failure is reveal_worker_failed, so a thrown worker answers the same
       // sentence as an unknown project.
       auto id = c.args.text("projectId");
       if (!id) return Failure{id.error()};
       return reveal_project_folder(c.state, *id);
     }},
    {"chat_send", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto provider = c.args.text("provider");
       if (!provider) return fail(provider.error());
       auto model = c.args.text("model");
       if (!model) return fail(model.error());
       auto message = c.args.text("message");
       if (!message) return fail(message.error());
       auto history = decode_history(c.args);
       if (!history) return fail(history.error());
       // optional_text can still fail for a present but mistyped value, so projectId and threadId
       // are error-checked even though they may be absent.
       auto project = c.args.optional_text("projectId");
       if (!project) return fail(project.error());
       auto thread = c.args.optional_text("threadId");
       if (!thread) return fail(thread.error());
       return chat_send(c.state, *provider, *model, *message, *history, *project, *thread);
     }},
    {"architect_plan", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto provider = c.args.text("provider");
       if (!provider) return fail(provider.error());
       auto model = c.args.text("model");
       if (!model) return fail(model.error());
       auto request = c.args.text("request");
       if (!request) return fail(request.error());
       auto project = c.args.text("projectId");
       if (!project) return fail(project.error());
       auto history = decode_history(c.args);
       if (!history) return fail(history.error());
       auto thread = c.args.optional_text("threadId");
       if (!thread) return fail(thread.error());
       return architect_plan(c.state, *provider, *model, *request, *project, *history, *thread);
     }},
    {"session_list", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto project = c.args.text("projectId");
       if (!project) return fail(project.error());
       return session_list(c.state, *project);
     }},
    {"session_load", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto project = c.args.text("projectId");
       if (!project) return fail(project.error());
       auto session = c.args.text("sessionId");
       if (!session) return fail(session.error());
       return session_load(c.state, *project, *session);
     }},
    {"session_save", Task, join_error,
     [](const CommandContext& c) -> Reply {
       sessions::SaveRequest q;
       // The loop fills the nine required text fields of the SaveRequest through member pointers.
       // The first failure ends the command and leaves later fields unread.
       for (auto [key, field] : {std::pair{"projectId", &q.project_id}, {"sessionId", &q.session_id},
                                 {"provider", &q.provider}, {"model", &q.model}, {"title", &q.title},
                                 {"messagesJson", &q.messages_json}, {"blueprintJson", &q.blueprint_json},
                                 {"resultJson", &q.result_json}, {"cyclesJson", &q.cycles_json}}) {
         auto value = c.args.text(key);
         if (!value) return fail(value.error());
         *field = std::move(*value);
       }
       // The builder provider and model are optional and passed beside the request, not inside it.
       auto builder_provider = c.args.optional_text("builderProvider");
       if (!builder_provider) return fail(builder_provider.error());
       auto builder_model = c.args.optional_text("builderModel");
       if (!builder_model) return fail(builder_model.error());
       return session_save(c.state, std::move(q), *builder_provider, *builder_model);
     }},
    {"session_delete", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto project = c.args.text("projectId");
       if (!project) return fail(project.error());
       auto session = c.args.text("sessionId");
       if (!session) return fail(session.error());
       return session_delete(c.state, *project, *session);
     }},
    {"session_rename", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto project = c.args.text("projectId");
       if (!project) return fail(project.error());
       auto session = c.args.text("sessionId");
       if (!session) return fail(session.error());
       auto title = c.args.text("title");
       if (!title) return fail(title.error());
       return session_rename(c.state, *project, *session, *title);
     }},
    {"transcribe_audio", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto audio = c.args.text("audioBase64");
       if (!audio) return fail(audio.error());
       auto name = c.args.text("filename");
       if (!name) return fail(name.error());
       return transcribe_audio(c.state, *audio, *name);
     }},

    // ---- dashboard, update notice, tab icons ----
    {"bridge_read", Task, [](std::string_view) -> Reply { return fail("I couldn't read your projects just now."); },
     [](const CommandContext& c) -> Reply {
       // bridge_read gets the raw "projects" value plus the whole Args for further reads. A failed
       // worker answers a fixed user sentence rather than join text.
       auto projects = c.args.value("projects");
       if (!projects) return fail(projects.error());
       return bridge::bridge_read(c.state, *projects, c.args);
     }},
    {"update_notice_check", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto dismissed = c.args.optional_text("dismissed");
       if (!dismissed) return fail(dismissed.error());
       // The app version is taken from the Platform, so the notice is compared against the running
       // build; a dismissed version may be absent.
       return update_notice::update_notice_check(c.app.version(), *dismissed);
     }},
    {"open_update_download", Inline, join_error,
     [](const CommandContext& c) -> Reply {
       auto url = c.args.text("url");
       if (!url) return fail(url.error());
       return update_notice::open_update_download(c.app.desktop(), *url);
     }},
    {"tab_icon_get", Task, no_icon,
     [](const CommandContext& c) -> Reply {
       // All three tab-icon rows use no_icon, so a thrown worker answers "no icon".
       auto id = c.args.text("projectId");
       if (!id) return fail(id.error());
       return tab_icon::tab_icon_get(c.state, *id);
     }},
    {"tab_icon_pick", Task, no_icon,
     [](const CommandContext& c) -> Reply {
       auto id = c.args.text("projectId");
       if (!id) return fail(id.error());
       return tab_icon::tab_icon_pick(c.state, c.app.desktop(), *id);
     }},
    {"tab_icon_clear", Task, no_icon,
     [](const CommandContext& c) -> Reply {
       auto id = c.args.text("projectId");
       if (!id) return fail(id.error());
       return tab_icon::tab_icon_clear(c.state, *id);
     }},

    // ---- builds ----

    // ---- checks ----
    // A worker that fails answers the could-not-check verdict, never a failure text.
    {"check_message_for_key", Task, [](std::string_view) -> Reply { return message_check::could_not_check_json(); },
     [](const CommandContext& c) -> Reply {
       // A thrown worker answers the could-not-check verdict, so the caller always gets a verdict
       // shape back.
       auto message = c.args.text("message");
       if (!message) return fail(message.error());
       return check_message_for_key(c.state, *message);
     }},

    // ---- builds ----
    {"executor_run", Task, join_error,
     [](const CommandContext& c) -> Reply {
       // Six required fields are read in order: provider, model, blueprintId, projectId,
       // projectPath, buildId. The first missing one stops the command before anything is
       // registered.
       ExecutorRunArgs a;
       for (auto [key, out] : {std::pair{"provider", &a.provider}, std::pair{"model", &a.model},
                               std::pair{"blueprintId", &a.blueprint_id}, std::pair{"projectId", &a.project_id},
                               std::pair{"projectPath", &a.project_path}, std::pair{"buildId", &a.build_id}}) {
         auto v = c.args.text(key);
         if (!v) return fail(v.error());
         *out = std::move(*v);
       }
       auto thread = c.args.optional_text("threadId");
       if (!thread) return fail(thread.error());
       a.thread_id = *thread;
       BuildEnvironment env;
       // Made now, so its first view's web process starts while the AI writes the change.
       auto opener = std::make_shared<page_check::WebviewPageOpener>(page_check::app_page_opener());
       // Every BuildPages the build asks for shares the one opener made above, through the
       // captured shared pointer.
       env.pages = [opener] { return murn::page_check::build_pages(opener); };
       // log_file is copied into the refusal callback, so the callback does not reach back into
       // the context.
       auto log_file = c.state.log_file;
       env.show_refusal = [log_file](const std::string& detail, const std::string& user_text) {
         return show_build_refusal(detail, user_text, log_file);
       };
       // This pool worker stays busy until the build ends.
       return executor_run(c.state, a, env);
     }},
    {"restore_interrupted_build", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto path = c.args.text("projectPath");
       if (!path) return fail(path.error());
       auto project = c.args.text("projectId");
       if (!project) return fail(project.error());
       return restore_interrupted_build(c.state, *path, *project);
     }},
    {"plan_build_check", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto project = c.args.text("projectId");
       if (!project) return fail(project.error());
       auto plan = c.args.text("blueprintId");
       if (!plan) return fail(plan.error());
       // The answer is null or the sentence a build of this plan would stop with.
       return plan_build_check(c.state, *project, *plan);
     }},
    {"plan_key_to_reveal", Inline, join_error,
     [](const CommandContext& c) -> Reply {
       auto path = c.args.text("projectPath");
       if (!path) return fail(path.error());
       // This row runs inline and opens nothing; only reveal_plan_key asks the file manager.
       return plan_key_to_reveal(*path);
     }},
    // The file manager is asked over D-Bus, which may wait, so the reveal runs on the pool.
    {"reveal_plan_key", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto path = c.args.text("projectPath");
       if (!path) return fail(path.error());
       return reveal_plan_key(c.state, *path);
     }},
    {"executor_stop", Inline, join_error,
     [](const CommandContext& c) -> Reply {
       auto id = c.args.text("buildId");
       if (!id) return fail(id.error());
       // Stop runs inline, so it is not queued on the pool behind other work, such as the build it
       // is meant to stop.
       return executor_stop(c.state, *id);
     }},

    // ---- records ----
    {"founder_get", Inline, nullptr, [](const CommandContext& c) -> Reply { return founder::founder_get(c.state); }},
    {"founder_set", Inline, nullptr,
     [](const CommandContext& c) -> Reply {
       // The founder rows have a null worker_failure. They run inline, where it is never
       // consulted.
       auto name = c.args.text("name");
       if (!name) return fail(name.error());
       auto email = c.args.text("email");
       if (!email) return fail(email.error());
       return founder::founder_set(c.state, *name, *email);
     }},
    {"truth_search", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto project = c.args.text("projectId");
       if (!project) return fail(project.error());
       auto query = c.args.text("query");
       if (!query) return fail(query.error());
       auto node_type = c.args.optional_text("nodeType");
       if (!node_type) return fail(node_type.error());
       // optional_u32 fails on a present value that is not an unsigned 32-bit number; an absent
       // limit passes through empty.
       auto limit = c.args.optional_u32("limit");
       if (!limit) return fail(limit.error());
       return truth_search(c.state, *project, *query, *node_type, *limit);
     }},
    {"truth_list_decisions", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto project = c.args.text("projectId");
       if (!project) return fail(project.error());
       auto status = c.args.optional_text("status");
       if (!status) return fail(status.error());
       return truth_list_decisions(c.state, *project, *status);
     }},
    {"truth_create_decision", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto project = c.args.text("projectId");
       if (!project) return fail(project.error());
       auto value = c.args.value("draft");
       if (!value) return fail(value.error());
       // The draft is parsed by truth::read_draft. An unreadable draft is reported through
       // args.invalid against the "draft" field.
       auto draft = truth::read_draft(*value);
       if (!draft) return c.args.invalid("draft", draft.error());
       auto build = c.args.optional_text("buildSave");
       if (!build) return fail(build.error());
       return truth_create_decision(c.state, *project, *draft, *build);
     }},
    {"truth_promote_decision", Task, join_error,
     [](const CommandContext& c) -> Reply {
       auto project = c.args.text("projectId");
       if (!project) return fail(project.error());
       auto decision = c.args.text("decisionId");
       if (!decision) return fail(decision.error());
       auto status = c.args.text("status");
       if (!status) return fail(status.error());
       return truth_promote_decision(c.state, *project, *decision, *status);
     }},
    // On the pool so a large receipt or plan never holds the window; it answers a result in every case.
    {"verify_receipt", Task,
     [](std::string_view description) -> Reply {
       // Even a failed worker answers a VerificationResult, with only the error set, so the window
       // always receives the same shape.
       receipts::VerificationResult failed;
       failed.error = "Task join error: " + std::string(description);
       return receipts::to_json(failed);
     },
     [](const CommandContext& c) -> Reply {
       auto project = c.args.text("projectPath");
       if (!project) return fail(project.error());
       auto id = c.args.text("receiptId");
       if (!id) return fail(id.error());
       // Exceptions are caught inside the body so the result keeps the receipt id, which the
       // worker-failure path above cannot know.
       try {
         return receipts::verify_receipt(*project, *id);
       } catch (const std::exception& e) {
         receipts::VerificationResult failed;
         failed.receipt_id = *id;
         failed.error = std::string("Task join error: ") + e.what();
         return receipts::to_json(failed);
       }
     }},
};

}  // namespace

// The same vector is handed out as a read-only span.
std::span<const Command> command_table() { return table; }

// The scan is linear and the first match wins, so a repeated name would hide every later row of
// that name.
const Command* Dispatcher::find(std::string_view name) const {
  for (const auto& c : table_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

namespace {

// A std::exception gives "task panicked: " plus its what() text. Anything else thrown gives just
// "task panicked".
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("task panicked: ") + ex.what();
  } catch (...) {
    return "task panicked";
  }
}

}  // namespace

void Dispatcher::dispatch(const std::string& name, json payload, Answer answer) {
  const Command* cmd = find(name);
  if (!cmd) {
    answer(fail(command_not_found_text(name)));
    return;
  }
  // Arrays, strings, numbers and null are all refused here, before any body sees them.
  if (!payload.is_object()) {
    answer(fail(bytes_payload_text(name)));
    return;
  }
  if (cmd->runs == Runs::Inline) {
    // Inline calls build Args and invoke the answer synchronously, before dispatch returns.
    Args args(name, std::move(payload));
    Reply reply = fail("");
    try {
      reply = cmd->body(CommandContext{state_, app_, args});
    } catch (...) {
      // An inline body that throws must not take the window down; its call fails alone.
      reply = fail(describe(std::current_exception()));
    }
    answer(std::move(reply));
    return;
  }
  // The answer is moved into a shared pointer so the pool task and the posted closure can both
  // hold it; it is invoked once, in the posted closure.
  auto shared_answer = std::make_shared<Answer>(std::move(answer));
  // The task captures `this`, so the Dispatcher must outlive every submitted task. Name and
  // payload are captured by value because the caller's copies may be gone by the time the task
  // runs.
  pool_.submit([this, cmd, name, payload = std::move(payload), shared_answer]() mutable {
    Args args(name, std::move(payload));
    auto reply = std::make_shared<Reply>(fail(""));
    try {
      *reply = cmd->body(CommandContext{state_, app_, args});
    } catch (...) {
      // The row's worker_failure gets the description, and the absent-row case falls back to
      // join_error. If worker_failure itself throws, join_error is used instead.
      std::string description = describe(std::current_exception());
      try {
        *reply = cmd->worker_failure ? cmd->worker_failure(description) : join_error(description);
      } catch (...) {
        *reply = join_error(description);
      }
    }
    // The reply is shared with the posted closure, which moves it into the answer on the thread
    // post_ delivers to.
    post_([shared_answer, reply] { (*shared_answer)(std::move(*reply)); });
  });
}

}  // namespace murn::shell
