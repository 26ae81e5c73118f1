#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeCreateMLTrain:input:reply: — the CSV as a private copy of at most
// 50 MiB ("csv", purpose "createml"), a forest trained on it, the model file
// handed back beside the training figures. No model is kept.
PlainKind createMLTrainKind();

// executeSealedCreateMLTrain:ciphertext:reply: — the input bundle decrypted
// and unpacked into the request and a private CSV file, the forest trained,
// the result figures and the model packed into the output bundle and sealed
// as the reply's file.
SealedKind sealedCreateMLTrainKind();

}  // namespace tolvane::handlers
