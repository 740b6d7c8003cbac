/*
 * Checks the exact JSON body of an upload reply.
 */
#include "surface/session_replies.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(SessionReplies, UploadReplyNamesTheStoredFile) {
  Attachment a;
  a.attachment_id = "att-1";
  a.command_id = "cmd";
  a.filename = "photo.png";
  a.name = "фото";
  a.part = Part{"image", "/data/attach/att-1.png", "image/png", 2048, 10, 20};
  a.sha256 = "ab";
  // The command id, filename and hash are set above but absent from the expected text, so a reply
  // that began to include them would fail.
  EXPECT_EQ(HttpResponse::json(200, attachment_reply_json(a)).body,
            R"({"attachment_id":"att-1","bytes":2048,"mime":"image/png","name":"фото",)"
            R"("path":"/data/attach/att-1.png"})");
}

}  // namespace
}  // namespace brelk
