// The "array" job family: the job kinds on the array library (LibTorch),
// opened by the service with the first of them (compute-service/README.md).
#include "compute-service/Handlers/diffusion_image_handlers.h"
#include "compute-service/Handlers/mlx_bgremove_handlers.h"
#include "compute-service/Handlers/mlx_embed_handlers.h"
#include "compute-service/Handlers/mlx_image_gen_handlers.h"
#include "compute-service/Handlers/mlx_finetune_handlers.h"
#include "compute-service/JobFamilies/job_family.h"
#include "compute-service/Handlers/mlx_speech_handlers.h"
#include "compute-service/Handlers/neural_tts_handlers.h"
#include "compute-service/Handlers/upscale_handlers.h"

TOLVANE_JOB_FAMILY(tolvane::ComputeService::JobTable{
    {"executeMLXEmbed:reply:", tolvane::handlers::plainHandler(tolvane::handlers::mlxEmbedKind())},
    {"executeMLXSpeech:reply:", tolvane::handlers::plainHandler(tolvane::handlers::mlxSpeechKind())},
    {"executeMLXBgRemove:input:reply:", tolvane::handlers::plainHandler(tolvane::handlers::mlxBgRemoveKind())},
    {"executeMLXImageGeneration:reply:", tolvane::handlers::plainHandler(tolvane::handlers::mlxImageGenerationKind())},
    {"executeMLXFinetune:reply:", tolvane::handlers::plainHandler(tolvane::handlers::mlxFinetuneKind())},
    {"executeSealedMLXFinetune:ciphertext:reply:",
     tolvane::handlers::sealedHandler(tolvane::handlers::sealedMLXFinetuneKind())},
    {"executeNeuralTTS:reply:", tolvane::handlers::plainHandler(tolvane::handlers::neuralTTSKind())},
    {"executeSealedNeuralTTS:reply:", tolvane::handlers::sealedHandler(tolvane::handlers::sealedNeuralTTSKind())},
    // Image upscaling on the RRDB network.
    {"executeCoreMLUpscale:input:model:reply:", tolvane::handlers::plainHandler(tolvane::handlers::coreMLUpscaleKind())},
    {"executeSealedCoreMLUpscale:ciphertext:model:reply:",
     tolvane::handlers::sealedHandler(tolvane::handlers::sealedCoreMLUpscaleKind())},
    // Diffusion image generation ("sd_mlx", "mlx_image").
    {"executeImageGeneration:reply:", tolvane::handlers::plainHandler(tolvane::handlers::imageGenerationKind())},
    {"executeSealedImageGeneration:ciphertext:reply:",
     tolvane::handlers::sealedHandler(tolvane::handlers::sealedImageGenerationKind())},
})
