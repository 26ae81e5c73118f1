/*
 * Holds built-in tables that say which models are offered for each workload and which repository
 * snapshot a model id is pinned to, plus a file list for one Whisper model. The flat sets of
 * workload ids and model ids are derived from the offering table once, on first use. The pin table
 * stands on its own: an id can have a pin without being offered, or be offered without a pin.
 * Callers get references or pointers into static storage and own nothing. With TOLVANE_TESTING on,
 * tests can add offerings and lay overrides over the pins, which snapshotPin() consults before the
 * built-in rows.
 */
#include "app/Models/generated_offering_policy.h"

#include <mutex>

namespace tolvane::GeneratedOfferingPolicy {

namespace {

// The reference is non-const because offerForTesting() adds to the table; the public accessor
// hands it out as const. As a function-local static it is built on the first call, so the derived
// sets can rely on it whichever accessor runs first.
std::map<std::string, IdSet, std::less<>>& offeredTable() {
  // A model id may stand under more than one workload, as whisper-large-v3-turbo does under
  // whisper_ane and whisper_subtitle. A workload key must not be repeated: the map would keep just
  // one of the two rows without any error, so new models belong in the existing row.
  static std::map<std::string, IdSet, std::less<>> table = {
      {"kokoro_tts", {"kokoro-82m-mlx"}},
      {"llama_embed", {"minilm-l6-v2"}},
      {"mlx_bgremove", {"birefnet"}},
      {"mlx_image_gen", {"flux2-klein-4b"}},
      {"mlx_llm",
       {"devstral-small-2-24b", "gemma-4-12b", "gemma-4-26b-a4b", "gemma-4-31b", "glm-4.7-flash", "gpt-oss-120b",
        "gpt-oss-20b", "mistral-small-3.2-24b", "phi-4-mini", "qwen3-4b", "qwen3-coder-30b", "qwen3-coder-next",
        "qwen3.5-4b", "qwen3.5-9b", "qwen3.6-27b", "qwen3.6-35b-a3b", "qwen3.6-35b-a3b-4bit", "qwen3.8-27b"}},
      {"mlx_rerank", {"qwen3-reranker-0.6b"}},
      {"mlx_video", {"wan2.2-ti2v-5b"}},
      {"mlx_vlm",
       {"gemma-4-31b-vision", "glm-ocr", "olmocr-2-7b", "qwen2.5-vl-7b", "qwen3-vl-2b", "qwen3-vl-4b", "qwen3-vl-8b",
        "qwen3.8-27b-vision-8bit"}},
      {"whisper_ane", {"whisper-large-v3-turbo"}},
      {"whisper_subtitle", {"whisper-large-v3-turbo"}},
  };
  return table;
}

IdSet& workloadIDs() {
  // The lambda runs only on the first call and copies the table's keys. Later changes to the table
  // do not reach this copy by themselves, which is why offerForTesting() updates it as well.
  static IdSet ids = [] {
    IdSet out;
    for (const auto& [workload, models] : offeredTable()) out.insert(workload);
    return out;
  }();
  return ids;
}

// Flattens the model sets of all workloads into one, built once like workloadIDs(). The link to
// the workload is lost: finding qwen3-4b here does not tell that it is offered under mlx_llm and
// not under mlx_vlm.
IdSet& modelIDs() {
  static IdSet ids = [] {
    IdSet out;
    for (const auto& [workload, models] : offeredTable()) out.insert(models.begin(), models.end());
    return out;
  }();
  return ids;
}

}  // namespace

// Gives the live table, not a copy, so a reference taken earlier also shows what offerForTesting()
// adds later. This is the accessor to use when the pairing of workload and model matters.
const std::map<std::string, IdSet, std::less<>>& offeredModelIDsByWorkloadID() { return offeredTable(); }

#if TOLVANE_TESTING
// Extends a workload's models, creating its row if it is new. Nothing here takes an addition out
// again, so it stays for later tests in the same process. No lock is taken, so call it before
// other threads read the offering sets.
void offerForTesting(const std::string& workload, const IdSet& models) {
  offeredTable()[workload].insert(models.begin(), models.end());
  // The derived sets may have been built already, and then the table change alone would stay
  // unseen there.
  workloadIDs().insert(workload);
  modelIDs().insert(models.begin(), models.end());
}
#endif

const IdSet& offeredWorkloadIDs() { return workloadIDs(); }

// The set has no members, so a lookup in it finds nothing; it is static so that the returned
// reference outlives the call.
const IdSet& reviewedAuxiliaryRuntimeIDs() {
  static const IdSet ids;
  return ids;
}

// A model listed here need not have a row in modelCacheSnapshots(); kokoro-82m-mlx, for example,
// has none.
const IdSet& offeredModelIDs() { return modelIDs(); }

// Written by scripts/pin-models from the model hub; a row the hub did not
// serve at the last run keeps its earlier value. A catalogue id's pin carries
// that entry's repository and revision.
const std::map<std::string, SnapshotPin, std::less<>>& modelCacheSnapshots() {
  // Each inner brace fills a SnapshotPin by position, so the four strings must follow the order of
  // its fields; a swap of two strings would be easy to miss. The id does not settle the precision
  // of the repository: qwen3-vl-4b points to an 8-bit one, while qwen3-vl-2b and qwen3-vl-8b point
  // to 4-bit ones. The table is const, which lets snapshotPin() search it without a lock and hand
  // out pointers into it.
  static const std::map<std::string, SnapshotPin, std::less<>> table = {
      {"arex-turbo-4b", {"MLXLLM", "mlx-community/AReX-Turbo-4B-4bit", "7658785e5cec6efa64048dba44bc57bc7eee9b0d", "a52b653080b15053331d8c4247b44520efdc33afd65425bbd731a0f1ed2eacb6"}},
      {"deepseek-r1-distill-14b", {"MLXLLM", "mlx-community/DeepSeek-R1-Distill-Qwen-14B-4bit", "99e1d4a3c40d93d59319ccd32432d3f6c8a24de9", "e0dad4027d2dd949685ae8a5038aee8750ce91726851cad6df6e655a2b5a3828"}},
      {"deepseek-v3.1", {"MLXLLM", "mlx-community/DeepSeek-V3.1-4bit", "75658d41aee53a4782247234c16a560fe74b74f4", "8595089e7a6116f0790e613e458403ab7332971d32bfa28378099c8f75faecb1"}},
      {"devstral-small", {"MLXLLM", "mlx-community/Devstral-Small-2505-4bit", "d9da6ef8ae87032a7d182897cf268b985c818982", "2ab4387f1a82f61afaf157b7dd1f7ec028f86954619b6cf93e0c7d947b6ff4cf"}},
      {"devstral-small-2-24b", {"MLXLLM", "mlx-community/Devstral-Small-2-24B-Instruct-2512-4bit", "3aba1a188ee36cf39506345cacdb8ddac69a5d38", "a40598f829ded0b3d4d89e2e3d44713707dedd0b5642d226cafeea25782d59c7"}},
      {"fara-7b", {"MLXVLM", "mlx-community/Fara-7B-4bit", "c2c382f5d01fbed696d90f5dcc3232a3ce9caa8c", "c869cd984655b893f51b81c37f6b5e19d9b738124714f086c1ffa66f07d8e83a"}},
      {"fara1.5-9b", {"MLXVLM", "mlx-community/Fara1.5-9B-4bit", "241325a60f27dd6cab0396e95108d06556959016", "b6d3a89299aee1d52e9453d0e987542cb174822f05caec6786c8bed249254f74"}},
      {"gemma-4-12b", {"MLXLLM", "mlx-community/gemma-4-12B-it-qat-OptiQ-4bit", "f3f253a30b6c3e0ee9fb50d91e674956e4ab4413", "68a0c41b4c2d64c6ae28da24c0d5f246e962afaf82dfe7aa1ea6f7f6fdd00618"}},
      {"gemma-4-26b-a4b", {"MLXLLM", "mlx-community/gemma-4-26b-a4b-it-4bit", "d8804934d59ba3baf3345e4f31777dc63ddb70a4", "c98d1bcc60a0c188407caebf4cd52258f0cf4139f89d42f5b0f5b88157bbc72f"}},
      {"gemma-4-31b", {"MLXLLM", "mlx-community/gemma-4-31b-it-4bit", "516a76963273adb6d9c332ef90e8fc610390eb31", "fa4e044265afd00b2b186431b5195aafa8440d154809ec32ee9cdbfdf5633aa5"}},
      {"gemma-4-31b-vision", {"MLXVLM", "mlx-community/gemma-4-31b-it-8bit", "bbd958ea7c40a8b2f82fec32b6ba505c8dfa5e2c", "46fc80574ede09fc76fb977733c45c605c64cc0b27ad58b9a06432392fb6ece7"}},
      {"gemma-4-e2b", {"MLXLLM", "mlx-community/gemma-4-e2b-it-4bit", "86b58325327dee662130cb995c50e2034e8b4666", "20e07dbb356314c7fb25e10de51f9d4c8b0ca342570c292ca19aefb164e07b7e"}},
      {"gemma-4-e4b", {"MLXLLM", "mlx-community/gemma-4-e4b-it-4bit", "b941025b253f68f41fd33ea34294ab0e4bc1db53", "e01315a3e70009686ef0a9ff4a614f6cba2dbc192112cd079d824ce8378cb729"}},
      {"glm-4.5-air", {"MLXLLM", "mlx-community/GLM-4.5-Air-4bit", "d8c9d34647e6feeccd63838184d3f72719875ba3", "cf03b71727fad4937c06a5c0cef17b81574cdcd5c39ec13d680129c497091f32"}},
      {"glm-4.5-air-8bit", {"MLXLLM", "mlx-community/GLM-4.5-Air-8bit", "1c76149529786da467b7d097f657e1726958e89f", "6c8999d5744503df201100535055bb99f8ae8cb79a2345af8b5939dce2caafa8"}},
      {"glm-4.6", {"MLXLLM", "mlx-community/GLM-4.6-4bit", "666018f327dc10f5f3a17611c46c8d5047bd0533", "7be3921986373c4141f66b5188410e4709ed4d97058afb174bb5f1d85b7d1ce6"}},
      {"glm-4.7-flash", {"MLXLLM", "mlx-community/GLM-4.7-Flash-4bit", "931b6923758549c6365607147e9d9b4d39ed1fad", "712a9759f4dd4c0c126d6ecaa9ff0d9f128be22e3b095dc131a8cebc07389935"}},
      {"glm-ocr", {"MLXVLM", "mlx-community/GLM-OCR-4bit", "62bb10a3dc650f7a76cff238ccddc4255a8be3de", "152d19919279f7bdca7982d3128fd9a408a8c45d8ac4acc24718d864d69321b2"}},
      {"glm-ocr-8bit", {"MLXVLM", "mlx-community/GLM-OCR-8bit", "0fdb795193a437e7067b2bad0bf49f2d3ed00c6b", "7f8b203fb4465953553da46642bdac4aa9cd1bbab103ef63042ffb105fffdc4a"}},
      {"gpt-oss-120b", {"MLXLLM", "mlx-community/gpt-oss-120b-MXFP4-Q8", "2855b82cd56b6218ee5ca78e05b22fa4c50164c2", "e8214a014652fa422ab24239f319f6d0d329cce22960299a487b1973819358fd"}},
      {"gpt-oss-20b", {"MLXLLM", "mlx-community/gpt-oss-20b-MXFP4-Q8", "585f63845529443277994d2d3df645df4e08effa", "4e0ad64b7e57cc6f938e04e5352f851719e7d75f60f3e846de9b88ffc35eb42d"}},
      {"lfm2-vl-1.6b", {"MLXVLM", "mlx-community/LFM2-VL-1.6B-4bit", "933c8eac0ea39f3930af9bf95e4271e17fe6ff08", "cd9572c5a1cc7dfee79ee4eac501e8ddc78f2e9d3c03e413b7a013a1a5a44297"}},
      {"llama-3.1-8b", {"MLXLLM", "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", "d2ee663c62a98eeb619a459aab020c8d94880a29", "55c463cf74ce9996121e500bc4781b4aabd4393ad63270374ef9135000bb7bdf"}},
      {"llama-3.2-1b", {"MLXLLM", "mlx-community/Llama-3.2-1B-Instruct-4bit", "030291795182a461b4112bfbdcd0dc362b417fe4", "71ce2206e716ec729be9385d7a7f1ad1406cd38de4681c07a7dd8f935e18eaf4"}},
      {"llama-3.2-3b", {"MLXLLM", "mlx-community/Llama-3.2-3B-Instruct-4bit", "240d0f0870ce6b89aaefe79fb624d058993fc2cb", "4fd23dd21bf9e557d42631870bbe7879fbb127742a0365fc35d6910db0b1a888"}},
      {"llama-3.3-70b", {"MLXLLM", "mlx-community/Llama-3.3-70B-Instruct-4bit", "a25c1c5bc77ec3dbc502b62cc7d8622b98e98668", "1a56c8d268bd36d019e81c2d97af46a0e2140ec2a7a17fb5f45a5cefe9c2643f"}},
      {"llama-3.3-70b-8bit", {"MLXLLM", "mlx-community/Llama-3.3-70B-Instruct-8bit", "69f142901969682929e4306901138b6338a36e86", "c00b4a48e07f30a99350870ba3348b53a52b2ea050f2b49a7afcf0795061548b"}},
      {"magentic-brain-8b", {"MLXLLM", "mlx-community/Magentic-Brain-8B-4bit", "5a8e805e0d4fe6a280a34fca08ee40a1e0d561af", "b7c82bccb7f260b948215a8fd26bc541e0b7e6ce062073a41084c1f6b49d0963"}},
      {"minicpm4-8b", {"MLXLLM", "mlx-community/MiniCPM4-8B-4bit", "9fee1f12bd685efa5692f23610b68b7de0c91627", "1c236a42d095e301f24e4ff56c75efd4f3fc59f1b0df7fcb576a7807ebe9f2b3"}},
      {"mistral-small-3.1-24b", {"MLXLLM", "mlx-community/Mistral-Small-3.1-24B-Instruct-2503-4bit", "5b5bffea41b21b819137b7d54f71bc35272c6638", "7047a45b75ad14aa2a8d715a1e62f9e50b89000e80a24d1d21adf5db4e7dd388"}},
      {"mistral-small-3.2-24b", {"MLXLLM", "mlx-community/Mistral-Small-3.2-24B-Instruct-2506-4bit", "8d6e1651a48a3172fecdc3f6bf122006af652977", "9db0444dbee1681aa168c365bf16c769972895c28714082a47711393358a2f89"}},
      {"olmocr-2-7b", {"MLXVLM", "mlx-community/olmOCR-2-7B-1025-4bit", "97b1b553c6213952782b27650021d81bbffdfff7", "021973aa21255364c37009a11244a8d4c5ac2aba6fdc6c29be09b35640b38c02"}},
      {"phi-4-mini", {"MLXLLM", "mlx-community/Phi-4-mini-instruct-4bit", "ac8278e0a9ba39edb7b432b4299af128cb6e8003", "e6dbdf36e9764244ac2fae707370a378eb6d2c0a7a7ad999c88bc07d245b2b70"}},
      {"qwen-2.5-coder-32b", {"MLXLLM", "mlx-community/Qwen2.5-Coder-32B-Instruct-4bit", "eccb0c457408d37c1725bec76c9aa9d075dfa5a0", "cdf03abf3b9389b51257440e30ff2fd9ed18d44d93eec1f615c050da02d02173"}},
      {"qwen2-vl-2b", {"MLXVLM", "mlx-community/Qwen2-VL-2B-Instruct-4bit", "54cd9183461fef02b417e80dbeb454b4a8b2fe26", "405fe061dda1e67b85e12c557bd9ae20666dffebc0616f213e85e72312c170ef"}},
      {"qwen2.5-coder-7b", {"MLXLLM", "mlx-community/Qwen2.5-Coder-7B-Instruct-4bit", "45bbe9e3d7e0978835c48106a6cb6dc05994eff4", "66d089d621e94308103dc8ad56184b1d28c138817898e99e0ca094f25003d7ea"}},
      {"qwen2.5-vl-32b", {"MLXVLM", "mlx-community/Qwen2.5-VL-32B-Instruct-4bit", "fff3659c39af8ee41bda9ae4aeeae8d543d0aa6e", "f9a339f2fafe2ccd5d23078cdfc4d5c72cba803f591a3b321fe6e32973c799fa"}},
      {"qwen2.5-vl-7b", {"MLXVLM", "mlx-community/Qwen2.5-VL-7B-Instruct-4bit", "b4e25d6b4fe5d3644f26e47250a0f0f5d67a4fa6", "380cf39657d6f1e802d4a10ff73b24a8d3284f8c783d57af31d92c0ea0f03983"}},
      {"qwen3-0.6b", {"MLXLLM", "mlx-community/Qwen3-0.6B-4bit", "a61e73ead2ff90ef2c343d46e6da6ec4e4ccfad3", "89468f5d1a44c2e24bb0d57ad8f447011d60a54fe5340e77fa8eb9a1d51af3ba"}},
      {"qwen3-14b", {"MLXLLM", "mlx-community/Qwen3-14B-4bit", "0ab1bde36666cf6b820e076de194ff5561e441d0", "34b1c1b25ee9ab55be3179978c35953a4420a1ad1bbb0e1edf4a31d44635b685"}},
      {"qwen3-14b-8bit", {"MLXLLM", "mlx-community/Qwen3-14B-8bit", "a3ebe62748e095cc3efc7f596bb43982eeee1b01", "93ca42565bd608cf989189f0ed85f5744f573aa02d70b660fb0ad67d2f1dff62"}},
      {"qwen3-235b-a22b", {"MLXLLM", "mlx-community/Qwen3-235B-A22B-4bit", "e77cf22399e1b5a111ed7371556db8f60603f031", "81cd4c75fb7fa1ab1084b4c71111ffbe278e5ae595a14c564cbe24f4ffb414fe"}},
      {"qwen3-30b-a3b", {"MLXLLM", "mlx-community/Qwen3-30B-A3B-4bit", "110cb5cbae4b114f0558201b8846cefc3bcbc588", "e7af96ee99c25d0a344e761b3999f07f2b8dd658df0a21a4d5215014c34a593a"}},
      {"qwen3-30b-a3b-8bit", {"MLXLLM", "mlx-community/Qwen3-30B-A3B-8bit", "5116060c4af685939b0e74775d28fadfda6ea71e", "e2893bbe436b5170eb7c68f9dcded1fc54ffa7a15e8faad31acd7fd956b0f501"}},
      {"qwen3-32b", {"MLXLLM", "mlx-community/Qwen3-32B-4bit", "d7b6b0e396591a67735439b3e189aa92ef54c8c7", "5c1de44235e923f01571b14d8a2648084cc8975e8cc2e75ebdc7a82e47fbfc6a"}},
      {"qwen3-32b-8bit", {"MLXLLM", "mlx-community/Qwen3-32B-8bit", "7caa106ce6748383e666822fa199659605491d0c", "abbdc09a16f4bea32c2bbfc31e87f3b469f0c9712a2fe9580ef8b590a8c1d89a"}},
      {"qwen3-4b", {"MLXLLM", "mlx-community/Qwen3-4B-Instruct-2507-4bit", "e49b9f104c796afa7b4ad2c52e60944741aab896", "95bd9fec0250afb806f95740f7cd6fddfde404d47022b577a38b09afa0fab176"}},
      {"qwen3-8b", {"MLXLLM", "mlx-community/Qwen3-8B-4bit", "05ad52fdbae9b0be4d0ebb9276f2857ddf639fe0", "5dafb8b12313fca47a6c2e3cf389f46ae0c585824de6ed54e4a1152b2cf50cb1"}},
      {"qwen3-8b-8bit", {"MLXLLM", "mlx-community/Qwen3-8B-8bit", "4e0626b4ae30851aa575210d17b56b52a6996c82", "53bbd7391dd685ca73a074cb5436cf77b7a90a5a74308e68dc1665d944b4b141"}},
      {"qwen3-coder-30b", {"MLXLLM", "mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit", "c687e4254294f8cd3e80cfd4c14b5ac9e77f4383", "956f03bacbae916fa4553d3d79a87cb1491b04bb7656847e7907e2df47b4ff02"}},
      {"qwen3-coder-30b-8bit", {"MLXLLM", "mlx-community/Qwen3-Coder-30B-A3B-Instruct-8bit", "340244143356cf8d5609b03823ae979d5efddd4c", "f83fda360de7ff5031ac17eedca63c59d6b8976230b3afd62378551cde26977f"}},
      {"qwen3-coder-480b", {"MLXLLM", "mlx-community/Qwen3-Coder-480B-A35B-Instruct-4bit", "83d48805207b0a0204c411f84d08707df752567a", "3c6ed132f123bbdc03724dd014aa89af1ffcf1deecb976520c1678afbc586506"}},
      {"qwen3-coder-next", {"MLXLLM", "mlx-community/Qwen3-Coder-Next-4bit", "6fb7d793159ab52f31891a27b989866fae65a065", "ff1a840a074bdd2cb0a322d146e197e167516d8fc0b9d99adfb0219a2d270810"}},
      {"qwen3-next-80b", {"MLXLLM", "mlx-community/Qwen3-Next-80B-A3B-Instruct-4bit", "61fb06684c7fb466cd793555d060cad37f97132b", "056dbab19ac21badb264e6c35717f01ba187c6bc96acd38fc48491d59ac67dbb"}},
      {"qwen3-vl-2b", {"MLXVLM", "mlx-community/Qwen3-VL-2B-Instruct-4bit", "722256451e475a11c3503f173698eaba4469cee1", "411ba93525e70955654b5ccf41558ba212fcb3ddb45a878c54d0c67f2580eb8e"}},
      {"qwen3-vl-4b", {"MLXVLM", "mlx-community/Qwen3-VL-4B-Instruct-8bit", "2dc0881c35830de66489fd61e93b0211c60456d5", "f5b92af9621dbc5316e50d53a36a010f493e2fbf3dbbffe712330eaed1c58cc1"}},
      {"qwen3-vl-8b", {"MLXVLM", "mlx-community/Qwen3-VL-8B-Instruct-4bit", "a0affac048150785607b5b4ac0c884eec746f49d", "430fb3050ba40bb5af2db119f49a10b005e287d9e0ec75c0d05de6f8088a3b03"}},
      {"qwen3.5-4b", {"MLXLLM", "mlx-community/Qwen3.5-4B-MLX-4bit", "00dd25573d7d6e2cd071e9b73eb4fc159c719b30", "e718292706bd0229a393f1a88cac6d18dad69778be9ee52e6a71142fab04ff17"}},
      {"qwen3.5-9b", {"MLXLLM", "mlx-community/Qwen3.5-9B-MLX-4bit", "08d34a65cd7281b532c5b5bbdc2cdeb2c7b70b9c", "58e874dd79827d96ab3948b7d7cc9fd554784bdceb26a2a5792db59d9485feea"}},
      {"qwen3.6-27b", {"MLXLLM", "mlx-community/Qwen3.6-27B-4bit", "9b749d4df5e3ac9087ca250a8264b4d9fa6737cb", "6ae4a349c08d3d6f90f2bdbc5a6e1efda6b4a4610878222dc2ebf18c943dedcb"}},
      {"qwen3.6-35b-a3b", {"MLXLLM", "mlx-community/Qwen3.6-35B-A3B-8bit", "7120162c4c519d1a2b41b73982132efd46b68bc5", "b532e49712ee3d85c04f24340558bd813df08488c9d97d50900fcfee0b489cb6"}},
      {"qwen3.6-35b-a3b-4bit", {"MLXLLM", "mlx-community/Qwen3.6-35B-A3B-4bit", "7a0b407af0f75a128e8dfcbc34bcb986a8cdc64e", "cc3c4e2aefdad38057c50ec55ca88ebfec938c240aebe079436ebe47a8deaffe"}},
      {"qwen3.8-27b", {"MLXLLM", "mlx-community/Qwen3.8-27B-4bit", "2a419772752ce6b12f2b6b17447a70bda39fec7e", "cce7008165a8fa21267b0639294731419e26d9ec4d6fa5e2817db8addafee6ba"}},
      {"qwen3.8-27b-vision-8bit", {"MLXVLM", "mlx-community/Qwen3.8-27B-8bit", "f8a82093bfe9ded861ccdd0da71700ba96460b5f", "038faeea1f771bb620a5dba8f83a72d953072e932b0b7f843a9ea34bd27b1d6d"}},
      {"smollm3-3b", {"MLXLLM", "mlx-community/SmolLM3-3B-4bit", "d9e2a3f701a3c111f2dc42c5ccdc51fe6d6af609", "2422cdc27a179eacae872399db4c43904e8f03ab6ea985fccaf7bddcb4fbd997"}},
      {"smolvlm2-2.2b", {"MLXVLM", "mlx-community/SmolVLM2-2.2B-Instruct-mlx", "dd53d4d36816d5844981c35072580e6c2bb07892", "8d23e59ecf3c6e348d5b29a791edbbbc262709fcdca862295f4c97d5fd44cf4a"}},
      {"whisper-large-v3-turbo", {"MLXWhisper", "mlx-community/whisper-large-v3-turbo-8bit", "6aa6bbfc758a7718e89f46850e867a1d9d4003d9", "022540ec21886e10e36c28f32b1603a2312f23ff618684b53c67712cc533f5ee"}},
  };
  // These are the built-in rows only. Code that should respect testing overrides has to ask
  // snapshotPin() instead of searching this map.
  return table;
}

#if TOLVANE_TESTING
namespace {
std::mutex testingPinsLock;
std::map<std::string, SnapshotPin, std::less<>> testingPins;  // nodes stay put while the override lasts
}  // namespace

// Overrides the tree hash of a model that has a built-in pin and keeps the pin's other fields.
// Passing no value removes the override, and so does naming a model without a built-in pin,
// because there is no row to copy the other fields from.
void setTestingTreeSHA256(const std::string& modelID, std::optional<std::string> treeSHA256) {
  std::lock_guard guard(testingPinsLock);
  const auto& table = modelCacheSnapshots();
  const auto pinned = table.find(modelID);
  // This also drops an override placed by setTestingPin(), since both functions share one map. An
  // optional that holds an empty string still has a value, so it sets an override instead of
  // clearing one.
  if (!treeSHA256 || pinned == table.end()) {
    testingPins.erase(modelID);
    return;
  }
  // The copy starts from the built-in row, not from a current override, so other fields changed
  // earlier through setTestingPin() go back to their built-in values.
  SnapshotPin pin = pinned->second;
  pin.treeSHA256 = *treeSHA256;
  // For an id that already has an override the value is assigned in place, so a pointer returned
  // earlier by snapshotPin() then shows the new hash.
  testingPins.insert_or_assign(modelID, std::move(pin));
}

// Replaces the whole pin and needs no built-in row, so a test can make snapshotPin() find an id
// that the table lacks. Passing no value removes the override, after which the built-in row, if
// there is one, applies again.
void setTestingPin(const std::string& modelID, std::optional<SnapshotPin> pin) {
  std::lock_guard guard(testingPinsLock);
  if (pin) {
    testingPins.insert_or_assign(modelID, std::move(*pin));
  } else {
    // Erasing destroys the node, so a pointer to this override must not be used afterwards.
    testingPins.erase(modelID);
  }
}
#endif

// Returns the override for the id if there is one, else the built-in row, else null, so callers
// must test the result. Without overrides, qwen3-4b gives its row and kokoro-82m-mlx gives null.
// The caller does not own the pointer: one into the built-in table stays valid for the life of
// that static table, one to an override only until the override is erased.
const SnapshotPin* snapshotPin(std::string_view modelID) {
#if TOLVANE_TESTING
  {
    // The lock covers the lookup, not what the caller later reads through the pointer, so change
    // overrides while no other thread is using the pin. It is released before the built-in table
    // is searched.
    std::lock_guard guard(testingPinsLock);
    if (auto it = testingPins.find(modelID); it != testingPins.end()) return &it->second;
  }
#endif
  const auto& table = modelCacheSnapshots();
  // The std::less<> comparator lets find() take the string_view directly, without building a
  // std::string for the key.
  auto it = table.find(modelID);
  return it == table.end() ? nullptr : &it->second;
}

// Uses the same model id as the pin table, so one id finds both the pinned repository and this
// list. whisper-large-v3-turbo is the only key; a lookup with another id finds nothing, and
// callers have to allow for that. Testing overrides do not reach this table: when a test replaces
// the pin, the list stays as written here.
const std::map<std::string, std::vector<ExpectedFile>, std::less<>>& whisperCacheFiles() {
  static const std::map<std::string, std::vector<ExpectedFile>, std::less<>> table = {
      {"whisper-large-v3-turbo",
       {{"CONVERSION_LICENSE", 11357},
        {".gitattributes", 1519},
        {"README.md", 849},
        {"config.json", 341},
        {"model.safetensors", 863659156},
        {"multilingual.tiktoken", 816730},
        {"LICENSE", 1063}}},
  };
  return table;
}

}  // namespace tolvane::GeneratedOfferingPolicy
