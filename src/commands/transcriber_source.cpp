/*
 * Holds the Swift program that speech.cpp writes to disk, then compiles or runs directly. The
 * header is needed for linkage: a const at namespace scope is private to its file unless an extern
 * declaration comes first.
 */
#include "commands/speech.h"

namespace quor::commands {

// The run loop keeps the process alive until the recognition callback exits with 0 or fails with
// 1; the 30-second timer bounds that wait.
const std::string_view TRANSCRIBER_SOURCE = R"swift(import Foundation
import Speech

func fail(_ message: String) -> Never {
    FileHandle.standardError.write(message.data(using: .utf8)!)
    exit(1)
}

let audio = URL(fileURLWithPath: CommandLine.arguments[1])

guard let recognizer = SFSpeechRecognizer(locale: Locale(identifier: "en-US")), recognizer.isAvailable else {
    fail("Speech recognizer unavailable")
}

let request = SFSpeechURLRecognitionRequest(url: audio)
request.shouldReportPartialResults = false

let task = recognizer.recognitionTask(with: request) { result, error in
    if let result = result, result.isFinal {
        print(result.bestTranscription.formattedString)
        exit(0)
    } else if let error = error {
        fail(error.localizedDescription)
    }
}

DispatchQueue.main.asyncAfter(deadline: .now() + 30) {
    fail("Transcription timed out")
}

RunLoop.main.run()
)swift";

}  // namespace quor::commands
