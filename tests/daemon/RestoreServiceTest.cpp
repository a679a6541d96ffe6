// Labels: jobs restoresvc
// Fixtures: fakecloud
// The device configuration kept in step with the stand-in service: the document a new device
// sends, a stored one taken over, local changes sent, a refused PUT followed by a merge of the
// service's newer copy, read-only accounts, and the restore pause.
#include "cloud/AccountInfo.h"
#include "cloud/RestAccount.h"
#include "core/Signals.h"
#include "daemon/RestoreService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RestTenant.h"
#include "utils/InjectPtr.h"
#include "utils/TimeUtil.h"

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

using namespace qs;
using namespace qs::test;

namespace {

// An account with a device record of this computer, optionally with a stored device document.
struct DeviceTenant : SeededTenant {
    CfsId device = 0;

    explicit DeviceTenant(const nlohmann::json& storedDocument = nullptr)
        : SeededTenant(spec(storedDocument)) {
        device = account["devices"]["this-pc"].get<CfsId>();
        svc<AccountInfo>()->setDeviceId(static_cast<uint64_t>(device));
        svc<AccountInfo>()->setDeviceName("this-pc");
    }

    // Static because it runs while the base class is still being constructed. A null document
    // leaves out deviceConfigurations altogether, which is how a test gets a device the service
    // holds no configuration for.
    static nlohmann::json spec(const nlohmann::json& storedDocument) {
        nlohmann::json result{{"devices", nlohmann::json::array({{{"deviceName", "this-pc"}}})}};
        if (!storedDocument.is_null()) {
            result["deviceConfigurations"] = {{"this-pc", storedDocument}};
        }
        return result;
    }

    // Counts requests from whatever source, including those a test makes itself through rest::, so
    // tests that do so compare with a number taken beforehand.
    size_t puts() const { return cloud.requests("^/devices/deviceconfiguration/", "PUT").size(); }
    size_t gets() const { return cloud.requests("^/devices/deviceconfiguration/", "GET").size(); }
    nlohmann::json stored() const { return rest::getDeviceConfiguration(device); }
};

// Entries differ only in id and name, so a test can change one field and see which side's copy
// survived.
nlohmann::json restoreEntry(const std::string& id, const std::string& name) {
    return {{"id", id},
            {"name", name},
            {"enabled", true},
            {"schedule", 0},
            {"iDirection", 2},
            {"overwriteDirective", 1},
            {"strTargetPath", "/tmp/restored"},
            {"drs", nlohmann::json::array({{{"verb", 1}, {"predicate", 5}, {"path", "/My Computers/this-pc/x"}}})}};
}

const std::string kJobId = "6b1f0b9e-4f4b-4c57-9c57-6f2d3c1e2a11";

} // namespace

BOOST_AUTO_TEST_SUITE(RestoreServiceTest)

BOOST_AUTO_TEST_CASE(new_device_sends_its_document_once) {
    DeviceTenant tenant;
    std::string published;
    // Connected before initConfiguration so that the event sent during it is caught; the scoped
    // connection ends with the test, before the string it writes to is gone.
    boost::signals2::scoped_connection listen = eventSignal.connect([&](const std::string& source, const std::string& details) {
        if (source == "generationDeviceconfiguration") {
            published = details;
        }
    });
    RestoreService service;
    service.initConfiguration();
    BOOST_TEST(tenant.puts() == 1u);
    const auto stored = tenant.stored();
    BOOST_TEST(stored.at("generation") == 1);
    BOOST_TEST(!stored.contains("defaultImplementation"));
    BOOST_TEST(stored.at("strHostName") == "this-pc");
    BOOST_TEST(published == "1");

    // Nothing changed since: the next check neither reads nor sends.
    const auto getsBefore = tenant.gets();
    // The result does not tell whether something was sent: it is false here with nothing to do,
    // false after a successful or refused PUT, and true only once the service's copy has been
    // merged.
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(tenant.puts() == 1u);
    BOOST_TEST(tenant.gets() == getsBefore);
}

BOOST_AUTO_TEST_CASE(stored_document_is_taken_over_and_local_changes_are_sent) {
    DeviceTenant tenant({{"generation", 4}, {"drss", nlohmann::json::array({restoreEntry(kJobId, "Photos")})}});
    RestoreService service;
    service.initConfiguration();
    BOOST_TEST(tenant.puts() == 0u);
    auto configuration = service.getConfiguration();
    BOOST_TEST(configuration->generation() == 4);
    BOOST_TEST_REQUIRE(configuration->jobs().size() == 1u);
    BOOST_TEST(configuration->jobs().front()->name() == "Photos");

    // The job is added to the object the service handed out, and the next check notices it there
    // without markConfigChanged.
    configuration->addRestoreJob("Papers", "/tmp/papers", "/My Computers/this-pc/papers");
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(tenant.puts() == 1u);
    const auto stored = tenant.stored();
    // The PUT moves the document from generation 4 to 5, and the local configuration follows, as
    // the last check of this test shows. Without that the next local change would be sent with an
    // outdated generation.
    BOOST_TEST(stored.at("generation") == 5);
    BOOST_TEST(stored.at("drss").size() == 2u);
    BOOST_TEST(stored.at("drss")[1].at("iDirection") == 2);
    BOOST_TEST(configuration->generation() == 5);
}

BOOST_AUTO_TEST_CASE(refused_put_leads_to_a_merge_of_the_service_copy) {
    DeviceTenant tenant({{"generation", 4}, {"drss", nlohmann::json::array({restoreEntry(kJobId, "Photos")})}});
    RestoreService service;
    service.initConfiguration();

    // Another client renames the job meanwhile: the service's copy moves to generation 5.
    nlohmann::json edited = tenant.stored();
    edited["drss"][0]["name"] = "Holiday photos";
    // Sent past the RestoreService, which therefore still holds generation 4 while the stored
    // document is at 5. That gap is what gets the next PUT refused.
    rest::putDeviceConfiguration(tenant.device, edited);

    LogCapture log;
    service.getConfiguration()->addRestoreJob("Papers", "/tmp/papers", "/My Computers/this-pc/papers");
    // The refusal and the merge take two checks: this one sends, is refused and logs the error,
    // and the following one fetches the service's copy and returns true.
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(log.count(logs::ERROR, "Put device configuration conflict or error. Using service side configuration.") == 1u);

    BOOST_TEST(service.checkConfigChanges());
    BOOST_TEST(log.count(logs::INFO, "Restore configuration reloaded") == 1u);
    // The service's side wins: the local addition that was refused is gone, and nothing more is
    // sent.
    auto configuration = service.getConfiguration();
    BOOST_TEST(configuration->generation() == 5);
    BOOST_TEST_REQUIRE(configuration->jobs().size() == 1u);
    BOOST_TEST(configuration->jobs().front()->name() == "Holiday photos");
    // The total already includes the other client's PUT, so only the difference from here on says
    // whether the merged configuration is sent back.
    const auto puts = tenant.puts();
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(tenant.puts() == puts);
    BOOST_TEST(tenant.stored().at("generation") == 5);
}

BOOST_AUTO_TEST_CASE(marked_change_reads_the_service_copy_and_same_generation_is_not_merged) {
    DeviceTenant tenant({{"generation", 4}, {"drss", nlohmann::json::array({restoreEntry(kJobId, "Photos")})}});
    RestoreService service;
    service.initConfiguration();
    const auto getsBefore = tenant.gets();
    // Marking forces one GET even though nothing changed locally. The answer carries generation 4,
    // the same as the local one, so the check returns false and merges nothing.
    service.markConfigChanged();
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(tenant.gets() == getsBefore + 1);
    // The flag was cleared by the answer.
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(tenant.gets() == getsBefore + 1);
}

BOOST_AUTO_TEST_CASE(read_only_account_sends_nothing) {
    DeviceTenant tenant;
    // The settings are loaded again with the tenant's own address and user, which exist only once
    // the tenant does, and before the RestoreService is created.
    restartSettings({"Auth=hmac", "ServiceBaseUrl=" + tenant.cloud.baseUrl(), "UserName=" + tenant.user, "Password=pw",
                     "CloudReadOnly=yes"});
    RestoreService service;
    service.initConfiguration();
    // Two reasons to send come together here: the service has no document for this device, which
    // alone led to a PUT in the first test, and a job is added locally. Neither may produce one.
    service.getConfiguration()->addRestoreJob("Papers", "/tmp/papers", "/My Computers/this-pc/papers");
    service.checkConfigChanges();
    BOOST_TEST(tenant.puts() == 0u);
}

BOOST_AUTO_TEST_CASE(pause_ends_by_itself_or_on_request) {
    RestoreService service;
    BOOST_TEST(!service.isPaused());
    service.setPauseUntil(currentTimePoint() + std::chrono::minutes(5));
    BOOST_TEST(service.isPaused());
    service.setPauseUntil(std::nullopt);
    BOOST_TEST(!service.isPaused());
    // A time already past stands for a pause that has run out, so the test need not wait: the
    // pause ends without anyone clearing it.
    service.setPauseUntil(currentTimePoint() - std::chrono::seconds(1));
    BOOST_TEST(!service.isPaused());
}

BOOST_AUTO_TEST_SUITE_END()
