/* Design-time database components: collection from forms, the managed DATABASE block, and the writers
 * of the environment and components files. */
#include "forms/database_components.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "forms/form_internal.h"
#include "forms/widget_variables.h"
#include "runtime/platform.h"

namespace {

using namespace qarvi::forms;

// Turns the database controls of forms into a sorted list of component records and derives three
// outputs from such records: the managed DATABASE block in a slots source, the environment file
// and the components file. Collection picks a provider by control type, fills a record from the
// control's settings and copies its texts to the heap. Updating a managed source collects first,
// then passes the text through the widget-variable update and the database block. The exported
// functions keep exceptions of exhausted memory inside, report failure as false and leave a
// heap-allocated message in the caller's error slot.
constexpr BlockMarkers kDatabaseBlock[] = {
    {QARVI_DATABASE_BLOCK_BEGIN_MARKER, QARVI_DATABASE_BLOCK_END_MARKER}};
constexpr BlockMarkers kTemporaryBlock[] = {
    {"&& <QARVI-TEMP-DATABASE-VARIABLES-BEGIN>", "&& <QARVI-TEMP-DATABASE-VARIABLES-END>"}};

// Takes a finished message, so a '%' in it is plain text, unlike in fail(). The slot must hold
// null or a heap block, because the old message is freed first.
void set_error(char** error, const std::string& message) {
  if (error == nullptr) return;
  std::free(*error);
  *error = heap_copy(message);
}

// Returns false in each case, so a caller can write "return fail(...)" and report and leave in one
// step. The attribute lets the compiler check literal formats against their arguments.
bool fail(char** error, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool fail(char** error, const char* format, ...) {
  // A caller that passes no slot still gets the false result; only the message is dropped.
  if (error == nullptr) return false;
  va_list arguments;
  va_start(arguments, format);
  char buffer[768];
  int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  std::free(*error);
  *error = nullptr;
  // vsnprintf returns the length the full text needs, not what it stored. A message of 767 bytes
  // still fits with its terminator; one of 900 takes the last branch, which allocates 901 bytes
  // and formats again. If that allocation fails the slot stays null, so callers must judge by the
  // return value and not by the message.
  if (length < 0) {
    *error = heap_copy("database error");
  } else if (static_cast<size_t>(length) < sizeof buffer) {
    *error = heap_copy(buffer);
  } else if (char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1))) {
    // The first pass has used up the argument list, so it has to be started again before the
    // second one.
    va_start(arguments, format);
    std::vsnprintf(text, static_cast<size_t>(length) + 1, format, arguments);
    va_end(arguments);
    *error = text;
  }
  return false;
}

// Run at the start of the exported operations, so that a message left from an earlier call is not
// taken for one of this call. The slot must therefore be null or own a heap block on entry.
void clear_error(char** error) {
  if (error == nullptr) return;
  std::free(*error);
  *error = nullptr;
}

// A string_view must not be built from a null pointer, so null becomes the empty text here.
std::string_view text_or_empty(const char* text) {
  return text != nullptr ? text : "";
}

const char* text_or(const char* text, const char* fallback) {
  return text != nullptr ? text : fallback;
}

/* ---- Reading the settings of a database control ---- */

/* A setting of one control: its property of that name and value type, else the schema's default for the
 * type when the schema defines it with that value type, else the fallback. */
class ControlSettings {
 public:
  // Keeps only a reference to the control, so the object must not outlive it. add_component()
  // makes one as a temporary that lasts just for the fill call.
  explicit ControlSettings(const FormControl& control) : control_(control) {}

  std::string text(const char* name, const char* fallback) const {
    const FormProperty* property = find_property(control_, name);
    // A property that is set to an empty text still wins over the defaults; only a missing
    // property or one of another type moves on to the schema.
    if (property != nullptr && property->type == YL_GUI_PROPERTY_STRING) return property->text;
    YLGuiPropertyInfo info = schema(name);
    if (info.name != nullptr && info.value_type == YL_GUI_PROPERTY_STRING && info.default_text != nullptr)
      return info.default_text;
    return fallback;
  }
  int64_t integer(const char* name, int64_t fallback) const {
    const FormProperty* property = find_property(control_, name);
    if (property != nullptr && property->type == YL_GUI_PROPERTY_INTEGER) return property->integer;
    YLGuiPropertyInfo info = schema(name);
    // Numbers and flags have no "unset" value, so a schema default of 0 or false counts as a real
    // default and hides the fallback.
    if (info.name != nullptr && info.value_type == YL_GUI_PROPERTY_INTEGER) return info.default_integer;
    return fallback;
  }
  uint8_t flag(const char* name, bool fallback) const {
    const FormProperty* property = find_property(control_, name);
    if (property != nullptr && property->type == YL_GUI_PROPERTY_BOOLEAN) return property->boolean ? 1 : 0;
    YLGuiPropertyInfo info = schema(name);
    if (info.name != nullptr && info.value_type == YL_GUI_PROPERTY_BOOLEAN)
      return info.default_boolean ? 1 : 0;
    return fallback ? 1 : 0;
  }
  /* Below `low` gives `below`; from 2^32 on gives 4294967295. */
  uint32_t milliseconds(const char* name, int64_t fallback, int64_t low, uint32_t below) const {
    // The clamp works on the 64-bit value before it is narrowed, so large numbers cannot wrap.
    // With low 1 and below 1, a setting of 0 or -5 gives 1 and 5000000000 gives 4294967295.
    // Nothing here depends on the unit, which is why the message size limit goes through it as
    // well.
    int64_t value = integer(name, fallback);
    if (value < low) return below;
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
  }
  uint16_t port(int64_t fallback, uint16_t below) const {
    // The fallback stands in for a missing setting, while `below` replaces one that is present but
    // under 1. With port(9192, 0) a missing port gives 9192, a port of -1 gives 0 and 70000 gives
    // 65535.
    int64_t value = integer("port", fallback);
    if (value < 1) return below;
    return value > 65535 ? 65535 : static_cast<uint16_t>(value);
  }

 private:
  YLGuiPropertyInfo schema(const char* name) const {
    YLGuiPropertyInfo info{};
    info.struct_size = YL_GUI_PROPERTY_INFO_STRUCT_SIZE;
    // A null name is the mark for "not in the schema". It is set here on failure, so the callers
    // test the name alone before they look at the type and the default.
    if (!yl_gui_schema_property_by_name(control_.type, name, &info)) info.name = nullptr;
    return info;
  }
  const FormControl& control_;
};

/* The texts of one component while it is built; moved into the list's C record at the end. */
struct TextField {
  char* QarviDatabaseComponent::*field;
  std::string value;
};

// The wipe has to come before the free, since the block may not be touched afterwards. The length
// is taken from the terminator, so the text must still be intact when it gets here.
void zero_and_free(char* text) {
  if (text == nullptr) return;
  yl_platform_wipe(text, std::strlen(text));
  std::free(text);
}

/* Every text of a component but the password. */
constexpr char* QarviDatabaseComponent::*kPlainTexts[] = {
    &QarviDatabaseComponent::id,
    &QarviDatabaseComponent::provider,
    &QarviDatabaseComponent::module,
    &QarviDatabaseComponent::file,
    &QarviDatabaseComponent::open_mode,
    &QarviDatabaseComponent::journal_mode,
    &QarviDatabaseComponent::synchronous,
    &QarviDatabaseComponent::initialization_script,
    &QarviDatabaseComponent::endpoint,
    &QarviDatabaseComponent::host,
    &QarviDatabaseComponent::database,
    &QarviDatabaseComponent::username,
    &QarviDatabaseComponent::ca_file,
    &QarviDatabaseComponent::tls_server_name,
    &QarviDatabaseComponent::client_certificate,
    &QarviDatabaseComponent::client_key,
    &QarviDatabaseComponent::schema,
    &QarviDatabaseComponent::sslmode,
    &QarviDatabaseComponent::sslrootcert,
    &QarviDatabaseComponent::sslcert,
    &QarviDatabaseComponent::sslkey,
    &QarviDatabaseComponent::application_name,
};

// kPlainTexts decides which texts are freed here and which are checked for line breaks before
// writing. A new text field of the record must be added to it, or it leaks and skips that check.
// The password is left out of the table because it needs the wipe. Resetting the record leaves
// null pointers, so freeing it a second time does nothing.
void free_component(QarviDatabaseComponent* item) {
  for (char* QarviDatabaseComponent::*text : kPlainTexts) std::free(item->*text);
  zero_and_free(item->password);
  *item = QarviDatabaseComponent{};
}

/* Stores copies of the texts in the record; false (the copies made so far stay in it) on exhaustion. */
bool retain_texts(QarviDatabaseComponent* item, std::vector<TextField>& texts) {
  for (TextField& text : texts) {
    item->*text.field = heap_copy(text.value);
    bool secret = text.field == &QarviDatabaseComponent::password;
    // The wipe comes before the null check, so this copy of the password is overwritten even when
    // duplicating it failed.
    if (secret) yl_platform_wipe(text.value.data(), text.value.size());
    if (item->*text.field == nullptr) return false;
  }
  return true;
}

// Leaves the texts in the vector and writes only numbers and flags into the record; the record
// gets its strings later from retain_texts(). The texts common to the providers, such as the id,
// are added by add_component().
bool fill_sqlite(const ControlSettings& s, QarviDatabaseComponent* item, std::vector<TextField>* texts) {
  *texts = {{&QarviDatabaseComponent::file, s.text("databaseFile", "${USER_DATA_DIR}/application.sqlite3")},
            {&QarviDatabaseComponent::open_mode, s.text("openMode", "readwrite-create")},
            {&QarviDatabaseComponent::journal_mode, s.text("journalMode", "WAL")},
            {&QarviDatabaseComponent::synchronous, s.text("synchronous", "NORMAL")},
            {&QarviDatabaseComponent::initialization_script, s.text("initializationScript", "")}};
  item->auto_open = s.flag("autoOpen", true);
  item->create_parent_directory = s.flag("createParentDirectory", true);
  // Zero is a valid setting here, unlike the timeouts of the other two providers, which start at
  // 1. A negative one becomes 0.
  item->busy_timeout_ms = s.milliseconds("busyTimeout", 5000, 0, 0);
  item->foreign_keys = s.flag("foreignKeys", true);
  return true;
}

bool fill_varnodb(const ControlSettings& s, QarviDatabaseComponent* item, std::vector<TextField>* texts) {
  std::string endpoint = s.text("endpoint", "server");
  // Any other endpoint refuses the component. The caller then reports it with the provider's
  // "cannot retain" message, the same one it uses for exhausted memory.
  if (!yl_ascii_iequal(endpoint.c_str(), "server") && !yl_ascii_iequal(endpoint.c_str(), "router"))
    return false;
  *texts = {{&QarviDatabaseComponent::endpoint, endpoint},
            {&QarviDatabaseComponent::host, s.text("host", "127.0.0.1")},
            {&QarviDatabaseComponent::database, s.text("database", "default")},
            {&QarviDatabaseComponent::username, s.text("username", "appuser")},
            {&QarviDatabaseComponent::password, s.text("password", "${ENV:QARVI_VARNODB_PASSWORD}")},
            {&QarviDatabaseComponent::ca_file, s.text("caFile", "")},
            {&QarviDatabaseComponent::tls_server_name, s.text("tlsServerName", "")},
            {&QarviDatabaseComponent::client_certificate, s.text("clientCertificate", "")},
            {&QarviDatabaseComponent::client_key, s.text("clientKey", "")}};
  // A port below 1 is stored as 0 and is written to the environment file as 0, while the
  // PostgreSQL component falls back to 5432.
  item->port = s.port(9192, 0);
  item->tls = s.flag("tls", true);
  item->verify_tls = s.flag("verifyTLS", true);
  item->auto_open = s.flag("autoOpen", true);
  item->connect_timeout_ms = s.milliseconds("connectTimeout", 10000, 1, 1);
  item->query_timeout_ms = s.milliseconds("queryTimeout", 30000, 1, 1);
  // A size in bytes that borrows the clamp of the timeouts: the default is 8388608, and anything
  // under 1024 is raised to 1024.
  item->max_message_bytes = s.milliseconds("maxMessageBytes", 8388608, 1024, 1024);
  return true;
}

bool fill_postgresql(const ControlSettings& s, QarviDatabaseComponent* item, std::vector<TextField>* texts) {
  *texts = {{&QarviDatabaseComponent::host, s.text("host", "127.0.0.1")},
            {&QarviDatabaseComponent::database, s.text("database", "postgres")},
            {&QarviDatabaseComponent::username, s.text("username", "appuser")},
            {&QarviDatabaseComponent::password, s.text("password", "${ENV:QARVI_DBPOSTGRES_PASSWORD}")},
            {&QarviDatabaseComponent::schema, s.text("schema", "public")},
            {&QarviDatabaseComponent::sslmode, s.text("sslMode", "prefer")},
            {&QarviDatabaseComponent::sslrootcert, s.text("sslRootCert", "")},
            {&QarviDatabaseComponent::sslcert, s.text("sslCert", "")},
            {&QarviDatabaseComponent::sslkey, s.text("sslKey", "")},
            {&QarviDatabaseComponent::application_name, s.text("applicationName", "Qarvi")}};
  item->port = s.port(5432, 5432);
  item->auto_open = s.flag("autoOpen", true);
  item->read_only = s.flag("readOnly", false);
  item->connect_timeout_ms = s.milliseconds("connectTimeout", 10000, 1, 1);
  item->query_timeout_ms = s.milliseconds("queryTimeout", 30000, 1, 1);
  return true;
}

// Ties a control type to the name stored in the record and to the function that reads its
// settings. The message is used as a format with the control's id as its one argument, so it must
// hold exactly one %s.
struct Provider {
  YLGuiControlType type;
  const char* name;
  const char* retain_message;
  bool (*fill)(const ControlSettings&, QarviDatabaseComponent*, std::vector<TextField>*);
};

// A new provider needs a row here and also a branch in encode_environment(), which refuses
// provider names it does not know.
constexpr Provider kProviders[] = {
    {YL_GUI_TYPE_SQLITE, "sqlite", "cannot retain SQLite component '%s'", fill_sqlite},
    {YL_GUI_TYPE_VARNODB, "varnodb", "cannot retain VarnoDB component '%s'", fill_varnodb},
    {YL_GUI_TYPE_POSTGRESQL, "postgresql", "cannot retain PostgreSQL component '%s'", fill_postgresql},
};

// Null means that the control is not a database component, and collection passes over it without
// an error.
const Provider* provider_of(YLGuiControlType type) {
  for (const Provider& provider : kProviders) {
    if (provider.type == type) return &provider;
  }
  return nullptr;
}

/* Room for one more item: 4 first, then twice as many. */
bool grow(QarviDatabaseComponentList* list) {
  if (list->count < list->capacity) return true;
  size_t capacity = list->capacity == 0 ? 4 : list->capacity * 2;
  // Checks that the byte count fits in size_t before it is computed. Because the capacity held so
  // far passed the same test, the doubling itself cannot overflow either.
  if (capacity > SIZE_MAX / sizeof(QarviDatabaseComponent)) return false;
  void* items = std::realloc(list->items, capacity * sizeof(QarviDatabaseComponent));
  // A failed realloc leaves the old block valid and still owned by the list, so the pointer is
  // replaced only after success.
  if (items == nullptr) return false;
  list->items = static_cast<QarviDatabaseComponent*>(items);
  list->capacity = capacity;
  return true;
}

bool add_component(const YLForm& form, const FormControl& control, const Provider& provider,
                   QarviDatabaseComponentList* list, char** error) {
  // The list spans all forms of the collection, so an id must be unique across them and not just
  // within one form. Case does not count: "Main" and "main" collide. Earlier records have their id
  // set, because a component that fails ends the whole collection.
  for (size_t i = 0; i < list->count; ++i) {
    if (yl_ascii_iequal(list->items[i].id, control.id.c_str()))
      return fail(error, "database component ID '%s' is duplicated", control.id.c_str());
  }
  if (!grow(list)) return fail(error, "cannot allocate database component table");
  QarviDatabaseComponent* item = &list->items[list->count];
  *item = QarviDatabaseComponent{};
  // The record is counted while it is still empty. If a later step fails, freeing the list then
  // also releases the texts this record has received so far; the null ones do no harm.
  ++list->count;
  try {
    std::vector<TextField> texts;
    if (!provider.fill(ControlSettings(control), item, &texts))
      return fail(error, provider.retain_message, control.id.c_str());
    texts.push_back({&QarviDatabaseComponent::id, control.id});
    texts.push_back({&QarviDatabaseComponent::provider, provider.name});
    texts.push_back({&QarviDatabaseComponent::module, form.slots_module});
    // Running out of memory shows up either as false from here or as bad_alloc, and both end at
    // the same message below.
    if (retain_texts(item, texts)) return true;
  } catch (const std::bad_alloc&) {
  }
  return fail(error, provider.retain_message, control.id.c_str());
}

// Uses the same caseless comparison as the duplicate check, so no two collected records rank equal
// and the order does not depend on the order of forms or controls.
bool component_before(const QarviDatabaseComponent& a, const QarviDatabaseComponent& b) {
  return yl_ascii_casecmp(a.id, b.id) < 0;
}

/* ---- The managed DATABASE block ---- */

bool has_module_components(const QarviDatabaseComponent* components, size_t count, const char* module) {
  for (size_t i = 0; i < count; ++i) {
    if (yl_ascii_iequal(text_or(components[i].module, ""), module)) return true;
  }
  return false;
}

// Walks the records in list order and skips those of other modules. A record with the id "mainDb"
// gives the line "PUBLIC mainDb AS DATABASE".
void append_declarations(const QarviDatabaseComponent* components, size_t count, const char* module,
                         std::string* text) {
  for (size_t i = 0; i < count; ++i) {
    if (yl_ascii_iequal(text_or(components[i].module, ""), module))
      *text += "PUBLIC " + std::string(text_or_empty(components[i].id)) + " AS DATABASE\n";
  }
}

// Rebuilds the block instead of editing it: the old one is cut out, and a new one goes to the end
// of the source if the module has components. Without components the source simply ends up without
// a block.
bool update_database_block(const QarviDatabaseComponent* components, size_t count, const char* module,
                           std::string_view source, std::string* text, char** error) {
  if (cut_managed_block(source, kDatabaseBlock, 1, text) == BlockCut::kIncomplete)
    return fail(error, "slots source has an incomplete database-component block");
  // Trimming first keeps the gap before the block constant. The two line breaks added below make
  // one blank line, and repeated updates do not pile up more. An empty source gets the block from
  // its first line on.
  trim_trailing_line_breaks(text);
  if (has_module_components(components, count, module)) {
    if (!text->empty()) text->append("\n\n");
    *text += QARVI_DATABASE_BLOCK_BEGIN_MARKER "\n" QARVI_DATABASE_BLOCK_HEADER "\n";
    append_declarations(components, count, module, text);
    *text += QARVI_DATABASE_BLOCK_END_MARKER "\n";
  }
  SlotsFrontEnd front_end;
  if (!front_end.compile("<slots-with-databases>", text->c_str())) {
    const YLDiagItem* first = front_end.first_diagnostic();
    const char* code = first != nullptr && first->code[0] != '\0' ? first->code : "QDB";
    const char* reason = first != nullptr && first->message != nullptr ? first->message : "invalid source";
    return fail(error, "generated database-variable block does not compile: %s: %s", code, reason);
  }
  return true;
}

/* Hands the text out; false on exhaustion. */
bool hand_out(const std::string& text, std::string_view source, char** out_text, size_t* out_length,
              bool* out_changed, char** error) {
  // The copy is made before any output is set, so on failure the outputs keep the values from
  // reset_outputs(). On success the caller owns the heap block.
  char* copy = heap_copy(text);
  if (copy == nullptr) return fail(error, "cannot allocate database-variable block");
  *out_text = copy;
  if (out_length != nullptr) *out_length = text.size();
  // Changed means a difference in bytes from the source given. A block that is rebuilt to the same
  // text therefore reports false.
  if (out_changed != nullptr) *out_changed = std::string_view(text) != source;
  return true;
}

// Gives the outputs defined values before the arguments are checked, so they hold null, 0 and
// false after any failure. The length and the flag are optional.
void reset_outputs(char** out_text, size_t* out_length, bool* out_changed) {
  if (out_text != nullptr) *out_text = nullptr;
  if (out_length != nullptr) *out_length = 0;
  if (out_changed != nullptr) *out_changed = false;
}

// The text is later compiled as a C string, which would end at the first NUL and leave the rest
// unseen. The length test comes first because the source may be null when it is empty.
bool embedded_nul(const char* source, size_t length) {
  return length != 0 && std::memchr(source, '\0', length) != nullptr;
}

/* The source with the DATABASE declarations of the module in a temporary block at its end, so that the
 * widget-variable check compiles slots that already use them. */
std::string with_temporary_declarations(std::string_view source, const QarviDatabaseComponentList& list,
                                        const char* module) {
  std::string text(source);
  if (!text.empty()) {
    // Finishes an open last line and then adds a blank one, so the marker starts a line of its
    // own. "A" becomes "A", an empty line and then the begin marker.
    if (text.back() != '\n') text += '\n';
    text += '\n';
  }
  text += std::string(kTemporaryBlock[0].begin) + "\n";
  append_declarations(list.items, list.count, module, &text);
  text += std::string(kTemporaryBlock[0].end) + "\n";
  return text;
}

bool update_managed(const YLForm* const* forms, size_t form_count, std::string_view source, std::string* text,
                    char** error) {
  const char* module = nullptr;
  for (size_t i = 0; i < form_count; ++i) {
    if (forms[i] == nullptr) continue;
    // The first form present sets the module, and the others must match it apart from case. Null
    // entries are skipped. With no form at all the module is empty and so is the list, and the
    // update only removes an old block.
    if (module == nullptr) module = forms[i]->slots_module.c_str();
    if (!yl_ascii_iequal(module, forms[i]->slots_module.c_str()))
      return fail(error, "forms sharing one slots source must declare the same slots module");
  }
  if (module == nullptr) module = "";
  QarviDatabaseComponentList list;
  qarvi_database_component_list_init(&list);
  // A failed collection has already freed the list and set the message, so there is nothing to
  // clean up on this path.
  if (!qarvi_database_collect_forms(forms, form_count, &list, error)) return false;
  bool ok = false;
  try {
    std::string prepared(source);
    // The temporary declarations are needed only when the source has no managed block yet but
    // components exist for the module. A source with a block already declares its databases, and a
    // second set would declare the same names twice.
    bool temporary = source.find(QARVI_DATABASE_BLOCK_BEGIN_MARKER) == std::string_view::npos &&
                     has_module_components(list.items, list.count, module);
    if (temporary) prepared = with_temporary_declarations(source, list, module);
    char* widgets = nullptr;
    size_t widgets_length = 0;
    char* message = nullptr;
    // Gets its own message slot, so the caller's slot is filled just once, with a copy or with a
    // general text if no message came back.
    if (!yl_form_variables_update_source(forms, form_count, prepared.data(), prepared.size(), &widgets,
                                         &widgets_length, nullptr, &message)) {
      set_error(error, text_or(message, "cannot update widget-variable block"));
      std::free(message);
    } else {
      std::string updated(widgets, widgets_length);
      std::free(widgets);
      std::string removed;
      // The temporary block must go before the managed one is built. Otherwise both would declare
      // the same names in the text handed out.
      if (cut_managed_block(updated, kTemporaryBlock, 1, &removed) == BlockCut::kIncomplete)
        fail(error, "cannot remove temporary DATABASE declarations");
      else
        ok = update_database_block(list.items, list.count, module, removed, text, error);
    }
  } catch (const std::bad_alloc&) {
    // Caught inside the function rather than in the exported caller, so that the list is still
    // freed below.
    fail(error, "cannot prepare temporary DATABASE declarations");
  }
  qarvi_database_component_list_free(&list);
  return ok;
}

/* ---- The files ---- */

/* "${ENV:QARVI_<ID>_PASSWORD}": the id's letters and digits upper-cased, every other byte '_'. */
std::string password_reference(const char* id) {
  // A missing or empty id falls back to DATABASE. For the id "main-db" the result is
  // "${ENV:QARVI_MAIN_DB_PASSWORD}".
  std::string name = *text_or(id, "") != '\0' ? text_or(id, "") : "DATABASE";
  for (char& c : name) {
    // Plain ASCII ranges keep the result independent of the locale. Each byte outside them is
    // replaced by itself, so a two-byte UTF-8 letter becomes two underscores.
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      c = '_';
    }
  }
  return "${ENV:QARVI_" + name + "_PASSWORD}";
}

/* The password as the file carries it: an environment reference unchanged, an empty one empty in the
 * private file, every other one as the component's reference. Never the clear text. */
std::string written_password(const QarviDatabaseComponent& item, bool example) {
  std::string_view password = text_or_empty(item.password);
  if (password.find("${ENV:") != std::string_view::npos) return std::string(password);
  // Only the private file can say that there is no password. The example file shows the reference
  // instead, so its reader sees which variable to set.
  if (password.empty() && !example) return "";
  return password_reference(item.id);
}

const char* flag(uint8_t value) {
  return value ? "true" : "false";
}

std::string sqlite_section(const QarviDatabaseComponent& c, bool example) {
  const char* file = text_or(c.file, "");
  // In the example file a path that contains an environment reference is replaced by a
  // placeholder; other paths are written as they are.
  if (example && std::strstr(file, "${ENV:") != nullptr) file = "CHANGE_ME";
  return format_text(
      "[database:%s]\nprovider=%s\nmodule=%s\nfile=%s\nopen_mode=%s\nauto_open=%s\ncreate_parent_directory=%"
      "s\n"
      "busy_timeout_ms=%u\njournal_mode=%s\nforeign_keys=%s\nsynchronous=%s\ninitialization_script=%s\n\n",
      text_or(c.id, ""), text_or(c.provider, ""), text_or(c.module, ""), file, text_or(c.open_mode, ""),
      flag(c.auto_open), flag(c.create_parent_directory), c.busy_timeout_ms, text_or(c.journal_mode, ""),
      flag(c.foreign_keys), text_or(c.synchronous, ""), text_or(c.initialization_script, ""));
}

std::string varnodb_section(const QarviDatabaseComponent& c, bool example) {
  std::string password = written_password(c, example);
  std::string section = format_text(
      "[database:%s]\nprovider=varnodb\nmodule=%s\nendpoint=%s\nhost=%s\nport=%u\ndatabase=%s\nusername=%s\n"
      "password=%s\ntls=%s\nverify_tls=%s\nca_file=%s\ntls_server_name=%s\nclient_certificate=%s\nclient_key="
      "%s\n"
      "auto_open=%s\nconnect_timeout_ms=%u\nquery_timeout_ms=%u\nmax_message_bytes=%u\n\n",
      text_or(c.id, ""), text_or(c.module, ""), text_or(c.endpoint, "server"), text_or(c.host, "127.0.0.1"),
      static_cast<unsigned>(c.port), text_or(c.database, "default"), text_or(c.username, ""),
      password.c_str(), flag(c.tls), flag(c.verify_tls), text_or(c.ca_file, ""),
      text_or(c.tls_server_name, ""), text_or(c.client_certificate, ""), text_or(c.client_key, ""),
      flag(c.auto_open), c.connect_timeout_ms, c.query_timeout_ms, c.max_message_bytes);
  // The section has its own copy by now, so this one is overwritten here. encode_environment()
  // does the same to the section once it is appended.
  yl_platform_wipe(password.data(), password.size());
  return section;
}

std::string postgresql_section(const QarviDatabaseComponent& c, bool example) {
  std::string password = written_password(c, example);
  std::string section = format_text(
      "[database:%s]\nprovider=postgresql\nmodule=%s\nhost=%s\nport=%u\ndatabase=%s\nusername=%s\npassword=%"
      "s\n"
      "schema=%s\nsslmode=%s\nsslrootcert=%s\nsslcert=%s\nsslkey=%s\napplication_name=%s\nauto_open=%s\n"
      "connect_timeout_ms=%u\nquery_timeout_ms=%u\nread_only=%s\n\n",
      text_or(c.id, ""), text_or(c.module, ""), text_or(c.host, "127.0.0.1"),
      c.port != 0 ? static_cast<unsigned>(c.port) : 5432u, text_or(c.database, "postgres"),
      text_or(c.username, "appuser"), password.c_str(), text_or(c.schema, "public"),
      text_or(c.sslmode, "prefer"), text_or(c.sslrootcert, ""), text_or(c.sslcert, ""), text_or(c.sslkey, ""),
      text_or(c.application_name, "Qarvi"), flag(c.auto_open), c.connect_timeout_ms, c.query_timeout_ms,
      flag(c.read_only));
  yl_platform_wipe(password.data(), password.size());
  return section;
}

/* A value with a line break would end its line early and add lines of its own to the file. */
bool one_line(const char* text) {
  // Null passes, since the sections write it as an empty text or a default.
  return text == nullptr || std::strpbrk(text, "\r\n") == nullptr;
}

bool one_line(const QarviDatabaseComponent& c) {
  for (char* QarviDatabaseComponent::*text : kPlainTexts) {
    if (!one_line(c.*text)) return false;
  }
  return one_line(c.password);
}

// Builds the complete text in memory. A false result leaves the part built so far in it, and the
// caller then wipes it and writes nothing.
bool encode_environment(const QarviDatabaseComponent* components, size_t count, bool example,
                        std::string* text) {
  *text = "# Qarvi Database Environment 1\n# Generated by Qarvi IDE/compiler. Keep db_env.conf private.\n\n";
  for (size_t i = 0; i < count; ++i) {
    const QarviDatabaseComponent& c = components[i];
    const char* provider = text_or(c.provider, "");
    std::string section;
    // Checked before the provider is looked at. One bad value in any component refuses the whole
    // file, not just its own section.
    if (!one_line(c)) {
      return false;
    } else if (yl_ascii_iequal(provider, "sqlite")) {
      section = sqlite_section(c, example);
    } else if (yl_ascii_iequal(provider, "varnodb")) {
      section = varnodb_section(c, example);
    } else if (yl_ascii_iequal(provider, "postgresql")) {
      section = postgresql_section(c, example);
    } else {
      return false;
    }
    *text += section;
    yl_platform_wipe(section.data(), section.size());
  }
  return true;
}

bool write_configuration(const char* path, const std::string& text, int mode, char** error) {
  AtomicWriteFailure failure;
  if (write_file_atomically(text.data(), text.size(), path, "qarvi-db", mode, &failure)) return true;
  // A failure at the directory stage gets a message of its own; the others add the system's text
  // for the stored error number.
  if (failure.stage == AtomicWriteStage::kDirectory)
    return fail(error, "cannot create directory for '%s'", path);
  return fail(error, "cannot write database configuration '%s': %s", path,
              std::strerror(failure.error_number));
}

}  // namespace

extern "C" {

// Must run on a new list before it is freed or passed to collection, since both release whatever
// its pointers hold.
void qarvi_database_component_list_init(QarviDatabaseComponentList* list) {
  if (list != nullptr) *list = QarviDatabaseComponentList{};
}

// Resets the list after freeing, so it can be freed again or reused for another collection without
// a new init.
void qarvi_database_component_list_free(QarviDatabaseComponentList* list) {
  if (list == nullptr) return;
  for (size_t i = 0; i < list->count; ++i) free_component(&list->items[i]);
  std::free(list->items);
  *list = QarviDatabaseComponentList{};
}

bool qarvi_database_collect_forms(const YLForm* const* forms, size_t form_count,
                                  QarviDatabaseComponentList* list, char** error) {
  clear_error(error);
  // Drops the result of an earlier collection, so the list is replaced and not extended. This
  // comes before the argument check and is allowed for a null list.
  qarvi_database_component_list_free(list);
  if (list == nullptr || (forms == nullptr && form_count != 0))
    return fail(error, "invalid database component collection arguments");
  for (size_t f = 0; f < form_count; ++f) {
    if (forms[f] == nullptr) continue;
    for (const FormControl& control : forms[f]->controls) {
      const Provider* provider = provider_of(control.type);
      if (provider != nullptr && !add_component(*forms[f], control, *provider, list, error)) {
        // The result is all or nothing: one component that fails empties the list, and the message
        // set by add_component() remains.
        qarvi_database_component_list_free(list);
        return false;
      }
    }
  }
  std::sort(list->items, list->items + list->count, component_before);
  return true;
}

// Works on records the caller already has and leaves widget variables alone, so the source must
// compile with nothing but the DATABASE block added.
bool qarvi_database_variables_update_source(const QarviDatabaseComponent* components, size_t component_count,
                                            const char* slots_module, const char* source,
                                            size_t source_length, char** out_text, size_t* out_length,
                                            bool* out_changed, char** error) {
  clear_error(error);
  reset_outputs(out_text, out_length, out_changed);
  if (out_text == nullptr || (source == nullptr && source_length != 0) || slots_module == nullptr ||
      (components == nullptr && component_count != 0))
    return fail(error, "invalid database-variable synchronization arguments");
  if (embedded_nul(source, source_length)) return fail(error, "slots source contains embedded NUL");
  std::string_view given(source != nullptr ? source : "", source_length);
  try {
    std::string text;
    return update_database_block(components, component_count, slots_module, given, &text, error) &&
           hand_out(text, given, out_text, out_length, out_changed, error);
  } catch (const std::bad_alloc&) {
    return fail(error, "cannot allocate database-variable block");
  }
}

// Does the collection itself and also brings the widget-variable block up to date, so one call
// covers both managed blocks.
bool qarvi_database_update_managed_source(const YLForm* const* forms, size_t form_count, const char* source,
                                          size_t source_length, char** out_text, size_t* out_length,
                                          bool* out_changed, char** error) {
  clear_error(error);
  reset_outputs(out_text, out_length, out_changed);
  if (out_text == nullptr || (forms == nullptr && form_count != 0) ||
      (source == nullptr && source_length != 0))
    return fail(error, "invalid managed-source synchronization arguments");
  if (embedded_nul(source, source_length)) return fail(error, "slots source contains embedded NUL");
  std::string_view given(source != nullptr ? source : "", source_length);
  try {
    std::string text;
    return update_managed(forms, form_count, given, &text, error) &&
           hand_out(text, given, out_text, out_length, out_changed, error);
  } catch (const std::bad_alloc&) {
    return fail(error, "cannot prepare temporary DATABASE declarations");
  }
}

bool qarvi_database_write_environment(const char* path, const QarviDatabaseComponent* components,
                                      size_t component_count, bool example, char** error) {
  clear_error(error);
  if (path == nullptr || path[0] == '\0' || (components == nullptr && component_count != 0))
    return fail(error, "cannot encode database environment");
  // Declared outside the try block so that the wipe at the end also reaches it after an exception.
  std::string text;
  bool ok = false;
  try {
    ok = encode_environment(components, component_count, example, &text);
    // The private file gets mode 0600, readable by its owner only. The example can be shared and
    // gets 0644. Nothing is written unless the encoding succeeded.
    ok = ok ? write_configuration(path, text, example ? 0644 : 0600, error)
            : fail(error, "cannot encode database environment");
  } catch (const std::bad_alloc&) {
    ok = fail(error, "cannot encode database environment");
  }
  yl_platform_wipe(text.data(), text.size());
  return ok;
}

bool qarvi_database_write_components(const char* path, const QarviDatabaseComponentMetadata* metadata,
                                     size_t count, char** error) {
  clear_error(error);
  if (path == nullptr || path[0] == '\0' || (metadata == nullptr && count != 0))
    return fail(error, "cannot encode database component metadata");
  try {
    std::string text = "format=1\n\n";
    for (size_t i = 0; i < count; ++i) {
      const QarviDatabaseComponentMetadata& m = metadata[i];
      // A line break in any of the three values would add lines to the file, so the call fails
      // before anything is written.
      if (!one_line(m.id) || !one_line(m.provider) || !one_line(m.module))
        return fail(error, "cannot encode database component metadata");
      text += format_text("[database:%s]\nprovider=%s\nmodule=%s\n\n", text_or(m.id, ""),
                          text_or(m.provider, ""), text_or(m.module, ""));
    }
    // The file holds just the id, provider and module of each component and no connection
    // settings, so it is written with the open mode 0644.
    return write_configuration(path, text, 0644, error);
  } catch (const std::bad_alloc&) {
    return fail(error, "cannot encode database component metadata");
  }
}

}  // extern "C"
