// The plug-in manager, loaded as the host loads it and reached through its
// unmangled exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OrvPlugin.h"

namespace {

using PFN_TableCount = unsigned (*)();

class NamedPlugin final : public OrvPlugin {
public:
    explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
    bool Init(void*) override { return true; }
    bool UnInit() override { return true; }
    bool Start() override { return true; }
    bool Stop() override { return true; }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
};

std::function<std::shared_ptr<OrvPlugin>()> Factory(const std::string& name) {
    // The lambda holds its own copy of the name, because the factory is stored in a table and
    // called long after the argument is gone.
    return [name] { return std::make_shared<NamedPlugin>(name); };
}

// The module is opened once for the suite, so its registry carries over from one test to the next.
// Each test therefore has to start and end with no registered table, and the fixture owns the
// tables whose addresses the manager is given.
class ManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string path = std::string(SMARTCAM_STAGE_DIR) + "/OrvPluginsManager.so";
        // RTLD_NOW resolves undefined functions during the load, so a broken module fails here and
        // not in the middle of a test. RTLD_LOCAL keeps its symbols out of the global scope, which
        // leaves dlsym on this handle as the way to reach them.
        module_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << ::dlerror();
        // dlsym returns null for a missing export. SetUp checks all four pointers before a test
        // body runs.
        registerPlugin_ = reinterpret_cast<PFN_RegisterPlugin>(::dlsym(module_, "RegisterPlugin"));
        unregisterPlugin_ = reinterpret_cast<PFN_UnRegisterPlugin>(::dlsym(module_, "UnRegisterPlugin"));
        findPlugin_ = reinterpret_cast<PFN_FindPlugin>(::dlsym(module_, "FindPlugin"));
        tableCount_ = reinterpret_cast<PFN_TableCount>(::dlsym(module_, "OrvRegisteredTableCount"));
    }
    static void TearDownTestSuite() {
        if (module_ != nullptr) ::dlclose(module_);
        module_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(registerPlugin_, nullptr);
        ASSERT_NE(unregisterPlugin_, nullptr);
        ASSERT_NE(findPlugin_, nullptr);
        ASSERT_NE(tableCount_, nullptr);
        // The tests compare absolute table counts, so a table left over from an earlier test would
        // falsify them.
        ASSERT_EQ(tableCount_(), 0u);
    }
    void TearDown() override {
        // This runs before tables_ is destroyed, so the manager gives up the addresses while the
        // arrays still exist. Tables that a test never registered, or has already unregistered,
        // are passed as well; the manager is expected to ignore those.
        for (const auto& table : tables_) unregisterPlugin_(table.get());
        EXPECT_EQ(tableCount_(), 0u);
    }

    // A table of records named as given, closed by the empty-name record,
    // plus any records placed after the terminator.
    const PluginRegistration* MakeTable(const std::vector<std::string>& names,
                                        const std::vector<std::string>& afterEnd = {}) {
        // The extra one is the terminator. Two names and one record after the end give 2 + 1 + 1 =
        // 4 records, with the terminator at index 2.
        const std::size_t n = names.size() + 1 + afterEnd.size();
        // Each table is a heap array of its own. When tables_ grows it moves the owning pointers
        // and not the arrays, so addresses returned earlier stay valid.
        tables_.emplace_back(new PluginRegistration[n]);
        PluginRegistration* table = tables_.back().get();
        std::size_t i = 0;
        for (const auto& name : names) table[i++] = {name, Factory(name)};
        table[i++] = {std::string(), nullptr};
        for (const auto& name : afterEnd) table[i++] = {name, Factory(name)};
        return table;
    }

    static void* module_;
    static PFN_RegisterPlugin registerPlugin_;
    static PFN_UnRegisterPlugin unregisterPlugin_;
    static PFN_FindPlugin findPlugin_;
    static PFN_TableCount tableCount_;
    std::vector<std::unique_ptr<PluginRegistration[]>> tables_;
};

void* ManagerTest::module_ = nullptr;
PFN_RegisterPlugin ManagerTest::registerPlugin_ = nullptr;
PFN_UnRegisterPlugin ManagerTest::unregisterPlugin_ = nullptr;
PFN_FindPlugin ManagerTest::findPlugin_ = nullptr;
PFN_TableCount ManagerTest::tableCount_ = nullptr;

TEST_F(ManagerTest, FindsRecordsOfRegisteredTablesUpToTheTerminator) {
    const PluginRegistration* camera = MakeTable({"kxa.plugin.smartcamera"});
    // The hidden record sits at index 3, right behind the terminator at index 2, so a lookup that
    // ran past the end would find it.
    const PluginRegistration* multi = MakeTable({"kxa.plugin.a", "kxa.plugin.b"}, {"kxa.plugin.hidden"});
    registerPlugin_(camera);
    registerPlugin_(multi);
    EXPECT_EQ(tableCount_(), 2u);

    // Addresses are compared, not names: the lookup has to return the caller's own record and not
    // a copy of it.
    EXPECT_EQ(findPlugin_("kxa.plugin.smartcamera"), &camera[0]);
    EXPECT_EQ(findPlugin_("kxa.plugin.b"), &multi[1]);
    EXPECT_EQ(findPlugin_("kxa.plugin.hidden"), nullptr) << "records past the terminator are not part of the table";
    // Names match whole and case-sensitively, so neither another case nor a mere prefix finds a
    // record.
    EXPECT_EQ(findPlugin_("KXA.PLUGIN.A"), nullptr);
    EXPECT_EQ(findPlugin_("kxa.plugin"), nullptr);
    EXPECT_EQ(findPlugin_(""), nullptr) << "the terminator is not a plug-in";
    EXPECT_EQ(findPlugin_(nullptr), nullptr);

    // The record found is the plug-in's own: its factory makes its objects.
    const PluginRegistration* found = findPlugin_("kxa.plugin.a");
    ASSERT_NE(found, nullptr);
    const std::shared_ptr<OrvPlugin> plugin = found->creator();
    ASSERT_NE(plugin, nullptr);
    // The downcast holds because the records built by MakeTable create their objects through
    // Factory, which makes a NamedPlugin.
    EXPECT_EQ(static_cast<NamedPlugin*>(plugin.get())->Name(), "kxa.plugin.a");
}

TEST_F(ManagerTest, TablesAreKeptByAddressOnce) {
    const PluginRegistration* first = MakeTable({"same.name"});
    // Same contents at another address: the counts below show that tables are told apart by
    // address and not by the names in them.
    const PluginRegistration* second = MakeTable({"same.name"});
    registerPlugin_(first);
    registerPlugin_(first);
    EXPECT_EQ(tableCount_(), 1u);
    registerPlugin_(second);
    EXPECT_EQ(tableCount_(), 2u);
    EXPECT_EQ(findPlugin_("same.name"), &first[0]) << "the earlier registration answers first";

    unregisterPlugin_(first);  // one unregister undoes a repeated register
    EXPECT_EQ(tableCount_(), 1u);
    EXPECT_EQ(findPlugin_("same.name"), &second[0]);
    // None of the next four calls may change anything: a table already removed, one never
    // registered, and null in both directions. The count stays at 1 for the second table.
    unregisterPlugin_(first);
    unregisterPlugin_(MakeTable({"never.registered"}));
    unregisterPlugin_(nullptr);
    registerPlugin_(nullptr);
    EXPECT_EQ(tableCount_(), 1u);
    unregisterPlugin_(second);
    EXPECT_EQ(tableCount_(), 0u);
    EXPECT_EQ(findPlugin_("same.name"), nullptr);
}

TEST_F(ManagerTest, EmptyTableRegistersButFindsNothing) {
    const PluginRegistration* empty = MakeTable({});
    registerPlugin_(empty);
    // A table that holds only its terminator still counts as registered.
    EXPECT_EQ(tableCount_(), 1u);
    EXPECT_EQ(findPlugin_("anything"), nullptr);
}

TEST_F(ManagerTest, ConcurrentRegistrationAndLookup) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 300;
    std::vector<const PluginRegistration*> own;
    // All tables are made before any thread starts, since MakeTable changes tables_ without a
    // lock. The threads only read the pointers.
    for (int w = 0; w < kWriters; ++w) own.push_back(MakeTable({"plugin." + std::to_string(w)}));
    const PluginRegistration* stable = MakeTable({"plugin.stable"});
    registerPlugin_(stable);

    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    // The stable table stays registered throughout, so each lookup of it must hit, even while
    // other tables come and go. The result for plugin.0 is ignored, because its writer adds and
    // removes it all the time and either answer is right.
    std::thread reader([&] {
        while (!done.load()) {
            if (findPlugin_("plugin.stable") != &stable[0]) ++misses;
            findPlugin_("plugin.0");
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                registerPlugin_(own[w]);
                // Only this thread registers and removes this name, so between the two calls the
                // lookup has to succeed whatever the other writers do.
                if (findPlugin_(("plugin." + std::to_string(w)).c_str()) != &own[w][0]) ++misses;
                unregisterPlugin_(own[w]);
            }
        });
    for (auto& th : writers) th.join();
    // The flag is set only after the writers have finished, so the reader keeps looking up until
    // the last change to the registry.
    done = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(tableCount_(), 1u);
}

}  // namespace
