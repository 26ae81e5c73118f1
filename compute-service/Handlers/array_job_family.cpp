// The "array" job family: the job kinds on the array library (LibTorch),
// opened by the service with the first of them (compute-service/README.md).
#include "compute-service/Handlers/diffusion_image_handlers.h"
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/Handlers/mlx_bgremove_handlers.h"
#include "compute-service/Handlers/mlx_embed_handlers.h"
#include "compute-service/Handlers/mlx_finetune_handlers.h"
#include "compute-service/Handlers/mlx_image_gen_handlers.h"
#include "compute-service/Handlers/mlx_speech_handlers.h"
#include "compute-service/Handlers/neural_tts_handlers.h"
#include "compute-service/Handlers/upscale_handlers.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_KIND_FAMILY(
    served(kMLXEmbed, mlxEmbedKind()),
    served(kMLXSpeech, mlxSpeechKind()),
    served(kBackgroundRemoval, mlxBgRemoveKind()),
    served(kMLXImageGeneration, mlxImageGenerationKind()),
    served(kMLXFinetune, mlxFinetuneKind(), sealedMLXFinetuneKind()),
    served(kNeuralTTS, neuralTTSKind(), sealedNeuralTTSKind()),
    served(kUpscale, coreMLUpscaleKind(), sealedCoreMLUpscaleKind()),
    served(kImageGeneration, imageGenerationKind(), sealedImageGenerationKind()))
