#include "ListenerFixture.h"

#include "UploadReceiver.h"
#include "trm/TrmClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class UploadTest : public TrmServerTest::ListenerFixture {
protected:
    void SetUp() override
    {
        StartListener();
        engine->InsertRow("Upload", TRM::COid(0), TRM::COid("1.2"));
        follower.reset(new TestSupport::Follower(*engine, "uploadProcessFile", ".1.2"));
    }
    void TearDown() override
    {
        follower.reset();
        ListenerFixture::TearDown();
    }
    std::string WriteLocal(const std::string& name, size_t size)
    {
        const std::string path = root.Dir() + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 7 % 251));
        return path;
    }
    std::vector<std::string> UploadDir()
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root.Host("/mnt/upload"), ec))
            names.push_back(e.path().filename().string());
        return names;
    }
    std::unique_ptr<TestSupport::Follower> follower;
};

TEST_F(UploadTest, StoresTheFileInChunksAndHandsItToTheRow)
{
    TRM::CTrmClient client(address, 5000);
    const std::string local = WriteLocal("image.bin", 500 * 1024); // three chunks
    TRM::CRet ret = client.Upload("tester", ".1.2", local, "image.bin");
    ASSERT_TRUE(ret.IsSuccess()) << ret.GetMessage();
    EXPECT_EQ(ret.GetValue()["path"].ToString(""), "/mnt/upload/image.bin");
    EXPECT_EQ(ret.GetValue()["size"].ToInt64(0), 500 * 1024);

    std::ifstream a(local, std::ios::binary), b(root.Host("/mnt/upload/image.bin"), std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b)));
    EXPECT_EQ(Read("uploadFilePath.1.2"), "/mnt/upload/image.bin");
    EXPECT_EQ(Read("uploadFileName.1.2"), "image.bin");
    EXPECT_EQ(Read("uploadProcessFile.1.2"), "1");

    // A second file reaches the owner too, though the flag is still 1.
    ASSERT_TRUE(client.Upload("tester", ".1.2", WriteLocal("empty", 0), "second.bin").IsSuccess());
    engine->Flush();
    EXPECT_EQ(follower->Values(), (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(fs::file_size(root.Host("/mnt/upload/second.bin")), 0u);
    EXPECT_EQ(UploadDir().size(), 2u); // no partial files left
}

TEST_F(UploadTest, RefusesBadNamesRowsAndChunks)
{
    TrmServerTest::RawClient client(address);
    const struct {
        std::string request;
        std::string error;
    } cases[] = {
        {R"("row":".1.2","name":"","offset":0,"data":"","last":true)", "invalid upload file name"},
        {R"("row":".1.2","name":".","offset":0,"data":"","last":true)", "invalid upload file name"},
        {R"("row":".1.2","name":"..","offset":0,"data":"","last":true)", "invalid upload file name"},
        {R"("row":".1.2","name":"../etc/passwd","offset":0,"data":"","last":true)", "invalid upload file name"},
        {R"("row":".1.2","name":"a/b","offset":0,"data":"","last":true)", "invalid upload file name"},
        {R"("row":".9.9","name":"x","offset":0,"data":"","last":true)", "no upload row .9.9"},
        {R"("row":"bad","name":"x","offset":0,"data":"","last":true)", "invalid upload row"},
        {R"("row":".1.2","name":"x","offset":5,"data":"","last":true)", "does not continue"},
        {R"("row":".1.2","name":"x","offset":0,"data":"@@@@","last":true)", "not base64"},
        {R"("row":".1.2","name":"x","offset":0,"data":"====","last":true)", "not base64"},
        {R"("row":".1.2","name":"x","offset":0,"data":"Q===","last":true)", "not base64"},
    };
    for (const auto& c : cases) {
        const TRM::CParam reply = client.Ask(R"({"id":1,"op":"upload",)" + c.request + "}");
        EXPECT_FALSE(reply["ok"].ToBool(true)) << c.request;
        EXPECT_NE(reply["error"].ToString("").find(c.error), std::string::npos) << reply.Serialize();
    }
    // A chunk out of order drops the upload it interrupts.
    ASSERT_TRUE(client.Ask(R"({"id":2,"op":"upload","row":".1.2","name":"x","offset":0,"data":"YWJj","last":false})")
                    ["ok"].ToBool(false));
    EXPECT_FALSE(client.Ask(R"({"id":3,"op":"upload","row":".1.2","name":"x","offset":2,"data":"YWJj","last":true})")
                     ["ok"].ToBool(true));
    EXPECT_FALSE(client.Ask(R"({"id":4,"op":"upload","row":".1.2","name":"x","offset":3,"data":"YWJj","last":true})")
                     ["ok"].ToBool(true));
    // So does a chunk with padding inside it.
    ASSERT_TRUE(client.Ask(R"({"id":5,"op":"upload","row":".1.2","name":"x","offset":0,"data":"YWJj","last":false})")
                    ["ok"].ToBool(false));
    EXPECT_FALSE(client.Ask(R"({"id":6,"op":"upload","row":".1.2","name":"x","offset":3,"data":"YQ==YWJj","last":false})")
                     ["ok"].ToBool(true));
    EXPECT_FALSE(client.Ask(R"({"id":7,"op":"upload","row":".1.2","name":"x","offset":3,"data":"YWJj","last":true})")
                     ["ok"].ToBool(true));
    EXPECT_TRUE(UploadDir().empty());
    EXPECT_EQ(Read("uploadProcessFile.1.2"), "0");
    EXPECT_TRUE(follower->Values().empty());
}

TEST_F(UploadTest, AFileLargerThanTheBoundIsDropped)
{
    TRM::CUploadReceiver receiver(*engine, "bound", 4);
    TRM::CParam chunk;
    ASSERT_TRUE(chunk.Deserialize(R"({"row":".1.2","name":"x","offset":0,"data":"YWJj","last":false})"));
    ASSERT_TRUE(receiver.Chunk("tester", chunk));
    chunk["offset"] = TRM::CParam(static_cast<int64_t>(3));
    const TRM::CRet refused = receiver.Chunk("tester", chunk);
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.GetMessage().find("larger than 4 bytes"), std::string::npos) << refused.GetMessage();
    EXPECT_TRUE(UploadDir().empty());
    EXPECT_TRUE(follower->Values().empty());
}

TEST(UploadReceiver, PlainNames)
{
    for (const char* good : {"a", "image.tar.gz", "a..b", "...x", "name with space"})
        EXPECT_TRUE(TRM::CUploadReceiver::IsPlainName(good)) << good;
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("/x"),
                                  std::string("x/"), std::string("a\0b", 3), std::string(256, 'n'),
                                  std::string(".part-1-2")})
        EXPECT_FALSE(TRM::CUploadReceiver::IsPlainName(bad)) << bad;
}

} // namespace
