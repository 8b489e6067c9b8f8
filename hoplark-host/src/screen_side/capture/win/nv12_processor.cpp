/*
 * Converts the composed BGRA texture to NV12 on the GPU with the Direct3D 11 video processor.
 * create takes the video interfaces of a device and its context. build makes, for one
 * ProcessorKey's sizes, the enumerator, the processor and an input view over the composed texture,
 * and sets the processor's rects and colour spaces. make_surface makes NV12 textures whose output
 * views come from the current enumerator, and convert_into runs one blit from the input view into
 * such a surface, so build has to come before both.
 */
#include "capture/win/nv12_processor.h"

#include "capture/win/compose_pipeline.h"

namespace hoplark::host {

namespace {

// Wraps a failed call's step name and HRESULT as a StepResult error.
std::unexpected<CaptureStepError> call_failed(std::string_view step, HRESULT hr) {
  return std::unexpected(CaptureStepError::call(step, hr));
}

constexpr UINT kFormatInput = 0x1;   // D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT
constexpr UINT kFormatOutput = 0x2;  // D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT

}  // namespace

StepResult<std::unique_ptr<D3dVideoProcessor>> D3dVideoProcessor::create(ID3D11Device* device,
                                                                         ID3D11DeviceContext* context) {
  auto p = std::make_unique<D3dVideoProcessor>();
  p->device_ = device;
  HRESULT hr = device->QueryInterface(IID_PPV_ARGS(&p->video_device_));
  // QueryInterface can succeed yet leave the pointer null; that case is still a failure, reported
  // with kEPointer in place of the success code.
  if (FAILED(hr) || !p->video_device_)
    return call_failed("ID3D11Device as ID3D11VideoDevice", FAILED(hr) ? hr : kEPointer);
  hr = context->QueryInterface(IID_PPV_ARGS(&p->video_context_));
  if (FAILED(hr) || !p->video_context_)
    return call_failed("ID3D11DeviceContext as ID3D11VideoContext1", FAILED(hr) ? hr : kEPointer);
  return p;
}

void D3dVideoProcessor::drop() {
  input_view_.Reset();
  processor_.Reset();
  enumerator_.Reset();
}

// drop comes first so nothing from an earlier key survives, and the failed lambda drops again so
// an error leaves no half-built enumerator, processor or view behind.
StepResult<void> D3dVideoProcessor::build(const ProcessorKey& key, const ComposedPicture& composed) {
  drop();
  auto failed = [this](StepResult<void> e) {
    drop();
    return e;
  };
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
  content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  content.InputFrameRate = {60, 1};
  content.InputWidth = key.input_width;
  content.InputHeight = key.input_height;
  content.OutputFrameRate = {60, 1};
  content.OutputWidth = key.output_width;
  content.OutputHeight = key.output_height;
  content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
  // The enumerator is made for these exact input and output sizes; the output views that
  // make_surface creates are made against it too.
  HRESULT hr = video_device_->CreateVideoProcessorEnumerator(&content, &enumerator_);
  if (FAILED(hr)) return failed(call_failed("CreateVideoProcessorEnumerator", hr));
  if (!enumerator_) return failed(std::unexpected(CaptureStepError::gave_nothing("CreateVideoProcessorEnumerator")));

  UINT bgra = 0;
  UINT nv12 = 0;
  hr = enumerator_->CheckVideoProcessorFormat(DXGI_FORMAT_B8G8R8A8_UNORM, &bgra);
  // The NV12 check runs only after the BGRA check succeeded, so hr carries the first call that
  // failed.
  if (SUCCEEDED(hr)) hr = enumerator_->CheckVideoProcessorFormat(DXGI_FORMAT_NV12, &nv12);
  if (FAILED(hr)) return failed(call_failed("CheckVideoProcessorFormat", hr));
  // Both bits are needed: BGRA usable as input and NV12 usable as output.
  if ((bgra & kFormatInput) == 0 || (nv12 & kFormatOutput) == 0)
    return failed(std::unexpected(CaptureStepError::text("the GPU's video processor cannot turn BGRA into NV12")));

  hr = video_device_->CreateVideoProcessor(enumerator_.Get(), 0, &processor_);
  if (FAILED(hr)) return failed(call_failed("CreateVideoProcessor", hr));
  if (!processor_) return failed(std::unexpected(CaptureStepError::gave_nothing("CreateVideoProcessor")));

  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input{};
  input.FourCC = 0;
  input.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  input.Texture2D.MipSlice = 0;
  input.Texture2D.ArraySlice = 0;
  // The view wraps composed.texture itself, so each blit reads what is in that texture at the time
  // of the blit.
  hr = video_device_->CreateVideoProcessorInputView(static_cast<ID3D11Texture2D*>(composed.texture), enumerator_.Get(),
                                                    &input, &input_view_);
  if (FAILED(hr)) return failed(call_failed("CreateVideoProcessorInputView", hr));
  if (!input_view_) return failed(std::unexpected(CaptureStepError::gave_nothing("CreateVideoProcessorInputView")));

  // Source and destination rects cover the whole input and the whole output, so the whole picture
  // is scaled with no crop or border, e.g. 2560x1440 into 1920x1080.
  RECT source{0, 0, static_cast<LONG>(key.input_width), static_cast<LONG>(key.input_height)};
  RECT output{0, 0, static_cast<LONG>(key.output_width), static_cast<LONG>(key.output_height)};
  auto* vc = video_context_.Get();
  vc->VideoProcessorSetStreamFrameFormat(processor_.Get(), 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
  // Turns off the driver's automatic processing on stream 0, so only the conversion and scaling
  // set here apply.
  vc->VideoProcessorSetStreamAutoProcessingMode(processor_.Get(), 0, FALSE);
  vc->VideoProcessorSetStreamSourceRect(processor_.Get(), 0, TRUE, &source);
  vc->VideoProcessorSetStreamDestRect(processor_.Get(), 0, TRUE, &output);
  vc->VideoProcessorSetOutputTargetRect(processor_.Get(), TRUE, &output);
  // Input is full-range RGB with gamma 2.2 and BT.709 primaries; output is studio-range BT.709
  // YCbCr, the same target as bt709_limited on the CPU.
  vc->VideoProcessorSetStreamColorSpace1(processor_.Get(), 0, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
  vc->VideoProcessorSetOutputColorSpace1(processor_.Get(), DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
  return {};
}

StepResult<std::shared_ptr<TexturePictureSurface>> D3dVideoProcessor::make_surface(std::uint32_t width,
                                                                                   std::uint32_t height) {
  // The slot owns the texture and its view; if a later step fails, the slot is released with its
  // shared_ptr and the caller gets only the error.
  auto slot = std::make_shared<Nv12Slot>();
  // Render-target binding lets the texture take a video processor output view.
  auto desc = plain_texture_desc(width, height, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET);
  HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &slot->nv12);
  if (FAILED(hr)) return call_failed("CreateTexture2D", hr);
  if (!slot->nv12) return std::unexpected(CaptureStepError::gave_nothing("CreateTexture2D"));
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC view{};
  view.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  view.Texture2D.MipSlice = 0;
  // The view is tied to enumerator_, which exists only once build has succeeded.
  hr = video_device_->CreateVideoProcessorOutputView(slot->nv12.Get(), enumerator_.Get(), &view, &slot->view);
  if (FAILED(hr)) return call_failed("CreateVideoProcessorOutputView", hr);
  if (!slot->view) return std::unexpected(CaptureStepError::gave_nothing("CreateVideoProcessorOutputView"));
  return slot;
}

StepResult<void> D3dVideoProcessor::convert_into(TexturePictureSurface& surface) {
  // The surface must be an Nv12Slot from make_surface; the static_cast does not check this.
  auto& slot = static_cast<Nv12Slot&>(surface);
  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = TRUE;
  stream.OutputIndex = 0;
  stream.InputFrameOrField = 0;
  stream.pInputSurface = input_view_.Get();
  // One stream into output frame 0: the input view set up in build is converted into the slot's
  // NV12 texture.
  HRESULT hr = video_context_->VideoProcessorBlt(processor_.Get(), slot.view.Get(), 0, 1, &stream);
  if (FAILED(hr)) return call_failed("VideoProcessorBlt", hr);
  return {};
}

}  // namespace hoplark::host
