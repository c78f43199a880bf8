/*
 * Serves the page's two dialog operations with GTK: a file or folder chooser and a message box.
 * Each operation reads its arguments into a request struct and answers an error at once when they
 * are unusable. Otherwise it builds a modal dialog on the window that the parent function gives,
 * shows it and returns. The answer comes later through on_response, which runs the dialog's
 * handler once, from its response or from its destruction, and leaves the handler's release to GTK
 * with the dialog's data.
 */
#include "host_operations/dialogs.h"

#include "command/command_args.h"
#include "host_operations/glib_owners.h"
#include "host_operations/operation_support.h"

#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>

namespace quarvane {
namespace {

// An empty function stands for no parent, so the dialog opens unattached instead of calling it.
GtkWindow* parent_of(std::function<GtkWindow*()> const& parent) {
    return parent ? parent() : nullptr;
}

constexpr char const* ButtonsReason = "expected \"YesNo\", \"Ok\" or {ok, cancel}";

using ResponseHandler = std::function<void(GtkWidget*, int)>;

// Calls the handler once with the dialog's response, then destroys the dialog. A dialog destroyed
// without one (its parent went) answers as if cancelled, so the page's call always settles.
void on_response(GtkWidget* dialog, ResponseHandler handler) {
    // The handler lives on the heap and is owned by the dialog's object data, whose deleter GTK
    // runs when the dialog is finalized, so both signal callbacks below can share this one
    // pointer.
    auto* held = new ResponseHandler(std::move(handler));
    g_object_set_data_full(G_OBJECT(dialog), "quarvane-response", held,
                           [](gpointer data) { delete static_cast<ResponseHandler*>(data); });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         auto& handler = *static_cast<ResponseHandler*>(data);
                         if (!handler)
                             return;
                         // Moving the handler out and clearing it before the call keeps the answer
                         // single: gtk_widget_destroy below emits destroy, and that callback then
                         // finds the handler empty.
                         auto once = std::move(handler);
                         handler = nullptr;
                         once(GTK_WIDGET(dialog), response);
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     held);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer data) {
                         auto& handler = *static_cast<ResponseHandler*>(data);
                         if (!handler)
                             return;
                         auto once = std::move(handler);
                         handler = nullptr;
                         // GTK_RESPONSE_NONE matches no accepting response, so the file chooser
                         // answers null and the message box answers false.
                         once(dialog, GTK_RESPONSE_NONE);
                     }),
                     held);
}

struct OpenRequest {
    std::optional<std::string> title;
    bool folder = false;
    std::optional<std::string> start;
};

Result<OpenRequest> read_open_request(CallArgs call) {
    OpenRequest request;
    request.title = TRY(read_nullable_string_arg(call, "title"));
    // An absent or null "directory" means a file.
    request.folder = TRY(read_nullable_bool_arg(call, "directory")).value_or(false);
    request.start = TRY(read_nullable_string_arg(call, "defaultPath"));
    return request;
}

void open_file_dialog(std::function<GtkWindow*()> const& parent, nlohmann::json const& args,
                      HostAnswer answer) {
    auto read = read_open_request({"plugin:dialog|open", args});
    if (!read)
        return answer_error(answer, read.error_text());
    auto const& [title, folder, start] = *read;
    // With no title given, the default text follows the mode, and so does the accept button's
    // label; the two buttons map to the responses that the handler below checks.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.value_or(folder ? "Choose a folder" : "Choose a file").c_str(), parent_of(parent),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // Only real files: a remote location has no path the page could list.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    // Without a start the chooser shows "Recent", where a typed path does nothing until a place
    // is clicked.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                        start && !start->empty() ? start->c_str() : g_get_home_dir());
    on_response(dialog, [answer = std::move(answer)](GtkWidget* dialog, int response) {
        if (response != GTK_RESPONSE_ACCEPT)
            return answer_value(answer, nullptr);
        // The chooser may have no filename for the choice, and then the page gets null, the same
        // as a cancel.
        OwnedText const chosen{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))};
        if (!chosen)
            return answer_value(answer, nullptr);
        answer_value(answer, std::string{chosen.get()});
    });
    gtk_widget_show(dialog);
}

enum class Buttons { Ok, YesNo, Labelled };

struct MessageRequest {
    std::string message;
    std::optional<std::string> title;
    GtkMessageType type = GTK_MESSAGE_INFO;
    Buttons buttons = Buttons::Ok;
    // The page's own labels, for Buttons::Labelled.
    std::string ok_label;
    std::string cancel_label;
};

// A label the page may leave out, or give as something other than text, for the default.
std::string label_of(nlohmann::json const& buttons, char const* key, char const* fallback) {
    // For example {"ok": "Send"} gives "Send" and "Cancel", and {"ok": 5} gives "OK".
    auto found = buttons.find(key);
    return found != buttons.end() && found->is_string() ? found->get<std::string>() : std::string{fallback};
}

Result<MessageRequest> read_message_request(CallArgs call) {
    MessageRequest request;
    request.message = TRY(read_command_arg(call, "message"));
    request.title = TRY(read_nullable_string_arg(call, "title"));
    auto const kind = TRY(read_nullable_string_arg(call, "kind"));
    // Any other kind, or none, keeps the info type.
    if (kind == "warning")
        request.type = GTK_MESSAGE_WARNING;
    else if (kind == "error")
        request.type = GTK_MESSAGE_ERROR;
    // Three forms are accepted: "YesNo", an object of labels, or "Ok", which is also the default
    // when the page gives none; anything else, such as "OkCancel" or a number, is an invalid
    // argument.
    auto const buttons = read_json_arg(call, "buttons").value_or("Ok");
    if (buttons == "YesNo") {
        request.buttons = Buttons::YesNo;
    } else if (buttons.is_object()) {
        request.buttons = Buttons::Labelled;
        request.ok_label = label_of(buttons, "ok", "OK");
        request.cancel_label = label_of(buttons, "cancel", "Cancel");
    } else if (buttons != "Ok") {
        return invalid_arg(call, "buttons", ButtonsReason);
    }
    return request;
}

void message_dialog(std::function<GtkWindow*()> const& parent, nlohmann::json const& args,
                    HostAnswer answer) {
    auto read = read_message_request({"plugin:dialog|message", args});
    if (!read)
        return answer_error(answer, read.error_text());
    auto const& request = *read;
    // The message goes through "%s", so a '%' in the page's text is shown as written and not read
    // as a format. Only YesNo takes GTK's stock buttons; the other two forms add their own below.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_of(parent), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), request.type,
        request.buttons == Buttons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_NONE, "%s",
        request.message.c_str());
    if (request.title)
        gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
    if (request.buttons == Buttons::Labelled) {
        // Labels are the page's text, shown as written (no mnemonic underscores).
        auto add = [dialog](std::string const& label, int response) {
            GtkWidget* button = gtk_button_new_with_label(label.c_str());
            gtk_widget_set_can_default(button, TRUE);
            gtk_widget_show(button);
            gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
        };
        add(request.cancel_label, GTK_RESPONSE_CANCEL);
        add(request.ok_label, GTK_RESPONSE_OK);
    } else if (request.buttons == Buttons::Ok) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    }
    on_response(dialog, [answer = std::move(answer)](GtkWidget*, int response) {
        // Only Yes or OK answers true; No, Cancel and a dialog closed without a choice all answer
        // false.
        answer_value(answer, response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
    });
    gtk_widget_show(dialog);
}

} // namespace

void add_dialog_operations(HostOperationTable& table, std::function<GtkWindow*()> parent) {
    // Each entry keeps its own copy of parent and asks it again on every call, so a dialog
    // attaches to whatever window it gives at that moment.
    table["plugin:dialog|open"] = [parent](nlohmann::json const& args, HostAnswer answer) {
        open_file_dialog(parent, args, std::move(answer));
    };
    table["plugin:dialog|message"] = [parent](nlohmann::json const& args, HostAnswer answer) {
        message_dialog(parent, args, std::move(answer));
    };
}

} // namespace quarvane
