// Design-time database components: collected from the database controls of forms, kept as a managed
// block of DATABASE declarations in the slots source, and written to environment and components files
// that the database settings reader reads back, never with a clear-text password.
#include "forms/database_components.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database/database_config.h"
#include "forms/form_resource.h"
#include "forms/support/form_set.h"
#include "forms/support/qres_builder.h"
#include "support/process_runner.h"

namespace {

using Forms = fixture::FormSet;

struct Components {
  Components() { qarvi_database_component_list_init(&list); }
  ~Components() {
    qarvi_database_component_list_free(&list);
    std::free(error);
  }
  bool collect(const Forms& forms) {
    return qarvi_database_collect_forms(forms.list.data(), forms.list.size(), &list, &error);
  }
  std::string message() const { return error != nullptr ? error : ""; }
  QarviDatabaseComponentList list;
  char* error = nullptr;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

unsigned file_mode(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

// Orders (app.slots): a SQLite store with a negative busy timeout, a VarnoDB cache with a tiny message
// size; Reports (app.slots): a PostgreSQL Alpha with a typed-in password and a port out of range.
Forms database_forms() {
  Forms forms;
  forms.add("Orders", "app.slots", R"(
      {"id":"zeta","type":"SQLite","properties":{"databaseFile":"orders.db","busyTimeout":-5,"foreignKeys":false}},
      {"id":"cache","type":"VarnoDB","properties":{"endpoint":"router","maxMessageBytes":10,"port":0}},
      {"id":"nameBox","type":"TextBox"})");
  forms.add("Reports", "App.Slots", R"(
      {"id":"Alpha","type":"PostgreSQL","properties":{"password":"s3cret","port":70000,"readOnly":true}})");
  return forms;
}

TEST(DatabaseComponents, CollectsSortedSettingsWithDefaultsAndLimits) {
  Forms forms = database_forms();
  Components components;
  ASSERT_TRUE(components.collect(forms)) << components.message();
  ASSERT_EQ(components.list.count, 3u);
  const QarviDatabaseComponent& alpha = components.list.items[0];
  const QarviDatabaseComponent& cache = components.list.items[1];
  const QarviDatabaseComponent& zeta = components.list.items[2];
  EXPECT_STREQ(alpha.id, "Alpha");
  EXPECT_STREQ(alpha.provider, "postgresql");
  EXPECT_STREQ(alpha.module, "App.Slots");
  EXPECT_EQ(alpha.port, 65535u);
  EXPECT_STREQ(alpha.password, "s3cret");
  EXPECT_STREQ(alpha.sslmode, "prefer");
  EXPECT_EQ(alpha.read_only, 1u);
  EXPECT_EQ(alpha.query_timeout_ms, 30000u);

  EXPECT_STREQ(cache.provider, "varnodb");
  EXPECT_STREQ(cache.endpoint, "router");
  EXPECT_EQ(cache.max_message_bytes, 1024u);
  EXPECT_EQ(cache.port, 0u);
  EXPECT_STREQ(cache.password, "${ENV:QARVI_VARNODB_PASSWORD}");
  EXPECT_EQ(cache.tls, 1u);

  EXPECT_STREQ(zeta.file, "orders.db");
  EXPECT_EQ(zeta.busy_timeout_ms, 0u);
  EXPECT_EQ(zeta.foreign_keys, 0u);
  EXPECT_STREQ(zeta.open_mode, "readwrite-create");
  EXPECT_STREQ(zeta.journal_mode, "WAL");
  EXPECT_STREQ(zeta.initialization_script, "");
}

TEST(DatabaseComponents, RefusesDuplicateIdsAndUnknownEndpoints) {
  Forms duplicated;
  duplicated.add("A", "app.slots", R"({"id":"Main","type":"SQLite"})");
  duplicated.add("B", "app.slots", R"({"id":"main","type":"PostgreSQL"})");
  Components components;
  EXPECT_FALSE(components.collect(duplicated));
  EXPECT_EQ(components.message(), "database component ID 'main' is duplicated");
  EXPECT_EQ(components.list.count, 0u);
  EXPECT_EQ(components.list.items, nullptr);

  // A decoded resource may carry an endpoint the form source would refuse.
  fixture::Payload p;
  p.str("Main")
      .str("app.slots")
      .u32(2)
      .control(0, YL_FORM_NO_PARENT, YL_GUI_TYPE_WINDOW, 1, "w")
      .u32(0)
      .u32(0);
  p.control(1, 0, YL_GUI_TYPE_VARNODB, 0, "remote").u32(1).text_property("endpoint", "tunnel").u32(0);
  std::vector<uint8_t> image = fixture::seal_resource(p, 7, 2);
  YLFormError form_error;
  yl_form_error_init(&form_error);
  YLFormResource* resource =
      yl_form_resource_open_memory("r.qres", image.data(), image.size(), nullptr, &form_error);
  ASSERT_NE(resource, nullptr) << form_error.message;
  const YLForm* decoded = yl_form_resource_form(resource);
  EXPECT_FALSE(qarvi_database_collect_forms(&decoded, 1, &components.list, &components.error));
  EXPECT_EQ(components.message(), "cannot retain VarnoDB component 'remote'");
  yl_form_resource_close(resource);
  yl_form_error_free(&form_error);

  EXPECT_FALSE(qarvi_database_collect_forms(nullptr, 1, &components.list, &components.error));
  EXPECT_EQ(components.message(), "invalid database component collection arguments");
}

struct Rewrite {
  ~Rewrite() {
    std::free(text);
    std::free(error);
  }
  std::string result() const { return text != nullptr ? std::string(text, length) : ""; }
  std::string message() const { return error != nullptr ? error : ""; }
  bool ok = false;
  char* text = nullptr;
  size_t length = 0;
  bool changed = false;
  char* error = nullptr;
};

const std::string kDatabaseBlock =
    "&& <QARVI-AUTO-DATABASE-COMPONENTS-BEGIN>\n&& Generated from Database components. Do not edit this "
    "block.\n"
    "PUBLIC Alpha AS DATABASE\nPUBLIC cache AS DATABASE\nPUBLIC zeta AS DATABASE\n"
    "&& <QARVI-AUTO-DATABASE-COMPONENTS-END>\n";

TEST(DatabaseComponents, DatabaseBlockFollowsTheComponentsOfItsModule) {
  Forms forms = database_forms();
  Components components;
  ASSERT_TRUE(components.collect(forms)) << components.message();
  auto update = [&](const char* module, const std::string& source, Rewrite* out) {
    out->ok = qarvi_database_variables_update_source(components.list.items, components.list.count, module,
                                                     source.data(), source.size(), &out->text, &out->length,
                                                     &out->changed, &out->error);
  };
  struct Case {
    const char* module;
    std::string source;
    std::string expected;
    bool changed;
  } cases[] = {
      {"APP.SLOTS", "MODULE app.slots\n", "MODULE app.slots\n\n" + kDatabaseBlock, true},
      {"app.slots", "MODULE app.slots\n\n" + kDatabaseBlock, "MODULE app.slots\n\n" + kDatabaseBlock, false},
      {"app.other", "MODULE app.other\n\n\n", "MODULE app.other", true},
      {"app.other", "MODULE app.other", "MODULE app.other", false},
      {"app.other", "MODULE app.other\r\n" + kDatabaseBlock + "\r\n\r\nPROCEDURE A()\nENDPROC\n",
       "MODULE app.other\n\nPROCEDURE A()\nENDPROC", true},
  };
  for (const Case& c : cases) {
    Rewrite first;
    update(c.module, c.source, &first);
    ASSERT_TRUE(first.ok) << c.source << ": " << first.message();
    EXPECT_EQ(first.result(), c.expected);
    EXPECT_EQ(first.changed, c.changed) << c.source;
    Rewrite again;
    update(c.module, first.result(), &again);
    ASSERT_TRUE(again.ok) << again.message();
    EXPECT_EQ(again.result(), first.result());
    EXPECT_FALSE(again.changed) << c.source;
  }
  struct Refusal {
    const char* module;
    std::string source;
    std::string message;
  } refusals[] = {
      {"app.slots", "MODULE app.slots\n&& <QARVI-AUTO-DATABASE-COMPONENTS-END>\n",
       "slots source has an incomplete database-component block"},
      {"app.slots", "MODULE app.slots\n&& <QARVI-AUTO-DATABASE-COMPONENTS-BEGIN>\n",
       "slots source has an incomplete database-component block"},
      {nullptr, "MODULE app.slots\n", "invalid database-variable synchronization arguments"},
  };
  for (const Refusal& r : refusals) {
    Rewrite refused;
    update(r.module, r.source, &refused);
    EXPECT_FALSE(refused.ok) << r.message;
    EXPECT_EQ(refused.message(), r.message);
    EXPECT_EQ(refused.text, nullptr);
  }
  Rewrite broken;
  update("app.slots", "MODULE app.slots\nPROCEDURE (\n", &broken);
  EXPECT_EQ(broken.message().rfind("generated database-variable block does not compile: YL", 0), 0u)
      << broken.message();
}

TEST(DatabaseComponents, ManagedSourceKeepsBothBlocksAndSlotsThatUseThem) {
  Forms forms = database_forms();
  const std::string source =
      "MODULE app.slots\n\nPROCEDURE Report(sender, event, form)\n  ? zeta, nameBox\nENDPROC\n";
  Rewrite first;
  first.ok =
      qarvi_database_update_managed_source(forms.list.data(), forms.list.size(), source.data(), source.size(),
                                           &first.text, &first.length, &first.changed, &first.error);
  ASSERT_TRUE(first.ok) << first.message();
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.result(),
            "MODULE app.slots\n\nPROCEDURE Report(sender, event, form)\n  ? zeta, nameBox\nENDPROC\n\n"
            "&& <QARVI-AUTO-WIDGET-VARIABLES-BEGIN>\n"
            "&& Generated from .qform input controls. Do not edit this block.\nPUBLIC nameBox AS STRING\n"
            "&& <QARVI-AUTO-WIDGET-VARIABLES-END>\n\n" +
                kDatabaseBlock);
  Rewrite again;
  again.ok =
      qarvi_database_update_managed_source(forms.list.data(), forms.list.size(), first.text, first.length,
                                           &again.text, &again.length, &again.changed, &again.error);
  ASSERT_TRUE(again.ok) << again.message();
  EXPECT_EQ(again.result(), first.result());
  EXPECT_FALSE(again.changed);

  Forms mixed = database_forms();
  mixed.add("Other", "app.other", "");
  Rewrite refused;
  EXPECT_FALSE(qarvi_database_update_managed_source(mixed.list.data(), mixed.list.size(), source.data(),
                                                    source.size(), &refused.text, &refused.length,
                                                    &refused.changed, &refused.error));
  EXPECT_EQ(refused.message(), "forms sharing one slots source must declare the same slots module");
}

// A component made by hand, as an IDE would keep it.
QarviDatabaseComponent postgres(char* id, char* password) {
  QarviDatabaseComponent c{};
  c.id = id;
  c.provider = const_cast<char*>("postgresql");
  c.module = const_cast<char*>("app.slots");
  c.password = password;
  c.connect_timeout_ms = 10000;
  c.query_timeout_ms = 30000;
  return c;
}

TEST(DatabaseComponents, EnvironmentFilesNeverCarryClearPasswordsAndReadBack) {
  Forms forms = database_forms();
  Components components;
  ASSERT_TRUE(components.collect(forms)) << components.message();
  std::string dir = fixture::scratch_directory();
  std::string private_path = dir + "/conf/db_env.conf";
  std::string example_path = dir + "/conf/db_env.example.conf";
  char* error = nullptr;
  ASSERT_TRUE(qarvi_database_write_environment(private_path.c_str(), components.list.items,
                                               components.list.count, false, &error))
      << error;
  ASSERT_TRUE(qarvi_database_write_environment(example_path.c_str(), components.list.items,
                                               components.list.count, true, &error))
      << error;
  EXPECT_EQ(file_mode(private_path), 0600u);
  EXPECT_EQ(file_mode(example_path), 0644u);
  std::string written = read_file(private_path);
  EXPECT_EQ(
      written.rfind("# Qarvi Database Environment 1\n# Generated by Qarvi IDE/compiler. Keep db_env.conf "
                    "private.\n\n[database:Alpha]\nprovider=postgresql\nmodule=App.Slots\nhost=127.0.0.1\n"
                    "port=65535\ndatabase=postgres\nusername=appuser\npassword=${ENV:QARVI_ALPHA_PASSWORD}\n",
                    0),
      0u)
      << written;
  EXPECT_EQ(written.find("s3cret"), std::string::npos);
  EXPECT_EQ(read_file(example_path).find("s3cret"), std::string::npos);
  EXPECT_NE(written.find("busy_timeout_ms=0\n"), std::string::npos);
  EXPECT_NE(written.find("max_message_bytes=1024\n"), std::string::npos);

  ASSERT_EQ(setenv("QARVI_ALPHA_PASSWORD", "from-env", 1), 0);
  ASSERT_EQ(setenv("QARVI_VARNODB_PASSWORD", "cache-env", 1), 0);
  QarviDatabaseError read_error;
  qarvi_database_error_init(&read_error);
  QarviDatabaseConfig* config =
      qarvi_database_config_load(private_path.c_str(), dir.c_str(), nullptr, &read_error);
  ASSERT_NE(config, nullptr) << read_error.message;
  ASSERT_EQ(qarvi_database_config_count(config), 3u);
  for (size_t i = 0; i < components.list.count; ++i) {
    const QarviDatabaseComponent& c = components.list.items[i];
    const QarviDatabaseSpec* settings = qarvi_database_config_find(config, c.id);
    ASSERT_NE(settings, nullptr) << c.id;
    EXPECT_STREQ(settings->provider, c.provider);
    EXPECT_STREQ(settings->module, c.module);
    EXPECT_EQ(settings->auto_open, c.auto_open) << c.id;
  }
  const QarviDatabaseSpec* alpha = qarvi_database_config_find(config, "Alpha");
  EXPECT_EQ(alpha->port, 65535u);
  EXPECT_EQ(alpha->read_only, 1u);
  EXPECT_EQ(alpha->query_timeout_ms, 30000u);
  const QarviDatabaseSpec* cache = qarvi_database_config_find(config, "cache");
  EXPECT_EQ(cache->max_message_bytes, 1024u);
  EXPECT_EQ(cache->verify_tls, 1u);
  const QarviDatabaseSpec* zeta = qarvi_database_config_find(config, "zeta");
  EXPECT_EQ(zeta->busy_timeout_ms, 0u);
  EXPECT_EQ(zeta->foreign_keys, 0u);
  EXPECT_STREQ(zeta->journal_mode, "WAL");
  EXPECT_STREQ(qarvi_database_config_find(config, "Alpha")->password, "from-env");
  EXPECT_STREQ(qarvi_database_config_find(config, "cache")->password, "cache-env");
  EXPECT_STREQ(qarvi_database_config_find(config, "cache")->endpoint, "router");
  EXPECT_STREQ(qarvi_database_config_find(config, "zeta")->file, "orders.db");
  qarvi_database_config_free(config);
  qarvi_database_error_free(&read_error);

  // Typed-in and empty passwords in each variant; the reference names the id in upper case.
  char id[] = "orders-db";
  char typed[] = "hunter2";
  char none[] = "";
  QarviDatabaseComponent by_hand[] = {postgres(id, typed), postgres(id, none)};
  struct Case {
    size_t component;
    bool example;
    const char* password_line;
  } cases[] = {
      {0, true, "password=${ENV:QARVI_ORDERS_DB_PASSWORD}\n"},
      {0, false, "password=${ENV:QARVI_ORDERS_DB_PASSWORD}\n"},
      {1, true, "password=${ENV:QARVI_ORDERS_DB_PASSWORD}\n"},
      {1, false, "password=\n"},
  };
  for (const Case& c : cases) {
    std::string path = dir + "/by_hand.conf";
    ASSERT_TRUE(qarvi_database_write_environment(path.c_str(), &by_hand[c.component], 1, c.example, &error))
        << error;
    std::string text = read_file(path);
    EXPECT_NE(text.find(c.password_line), std::string::npos) << text;
    EXPECT_NE(text.find("port=5432\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
  }
  std::free(error);
}

TEST(DatabaseComponents, FileWritesRefuseBrokenInputAndLeaveTheTargetAlone) {
  std::string dir = fixture::scratch_directory();
  std::string path = dir + "/db_env.conf";
  std::ofstream(path) << "previous\n";
  char* error = nullptr;
  char id[] = "store";
  char odd[] = "mysql";
  char broken_host[] = "db\nusername=root";
  QarviDatabaseComponent unknown = postgres(id, nullptr);
  unknown.provider = odd;
  QarviDatabaseComponent injected = postgres(id, nullptr);
  injected.host = broken_host;
  for (const QarviDatabaseComponent* c : {&unknown, &injected}) {
    EXPECT_FALSE(qarvi_database_write_environment(path.c_str(), c, 1, false, &error));
    EXPECT_STREQ(error, "cannot encode database environment");
  }
  EXPECT_EQ(read_file(path), "previous\n");

  std::string blocker = dir + "/file";
  std::ofstream(blocker) << "x";
  EXPECT_FALSE(
      qarvi_database_write_environment((blocker + "/db_env.conf").c_str(), &unknown, 0, false, &error));
  EXPECT_EQ(std::string(error), "cannot create directory for '" + blocker + "/db_env.conf'");

  // A read-only directory: the temporary file cannot be made, the target stays.
  std::string locked = dir + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  std::ofstream(locked + "/components.conf") << "previous\n";
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  QarviDatabaseComponentMetadata metadata[] = {{"orders", "sqlite", "app.slots"}};
  if (geteuid() != 0) {  // root writes into any directory
    EXPECT_FALSE(qarvi_database_write_components((locked + "/components.conf").c_str(), metadata, 1, &error));
    EXPECT_EQ(
        std::string(error).rfind("cannot write database configuration '" + locked + "/components.conf': ", 0),
        0u)
        << error;
    EXPECT_EQ(read_file(locked + "/components.conf"), "previous\n");
  }
  chmod(locked.c_str(), 0755);

  // A planted link where a predictable temporary name would be is never followed.
  std::string target = dir + "/components.conf";
  std::string victim = dir + "/victim";
  std::ofstream(victim) << "untouched\n";
  for (const char* suffix : {".tmp", ".tmp.0"}) symlink(victim.c_str(), (target + suffix).c_str());
  ASSERT_EQ(symlink(victim.c_str(), (target + ".tmp." + std::to_string(getpid())).c_str()), 0);
  QarviDatabaseComponentMetadata two[] = {{"orders", "sqlite", "app.slots"},
                                          {"Alpha", "postgresql", "App.Slots"}};
  ASSERT_TRUE(qarvi_database_write_components(target.c_str(), two, 2, &error)) << error;
  EXPECT_EQ(read_file(target),
            "format=1\n\n[database:orders]\nprovider=sqlite\nmodule=app.slots\n\n"
            "[database:Alpha]\nprovider=postgresql\nmodule=App.Slots\n\n");
  EXPECT_EQ(file_mode(target), 0644u);
  EXPECT_EQ(read_file(victim), "untouched\n");
  QarviDatabaseComponentMetadata bad[] = {{"orders", "sqlite", "app.slots\n[database:x]"}};
  EXPECT_FALSE(qarvi_database_write_components(target.c_str(), bad, 1, &error));
  EXPECT_STREQ(error, "cannot encode database component metadata");
  std::free(error);
}

}  // namespace
