'use strict';
// Test videos, made with ffmpeg on first use. Every playable clip is H.264 +
// AAC in MP4 with one solid colour, so a frame on screen tells which clip it
// is; "bad clip.mp4" is MPEG-4 Visual, which Chromium refuses to decode.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const CLIPS = {
  'red.mp4': { color: 'red', secs: 2 },
  'green.mp4': { color: 'lime', secs: 2 },
  'blue.mp4': { color: 'blue', secs: 2 },
  'long.mp4': { color: 'magenta', secs: 8 },
  'bad clip.mp4': { color: 'yellow', secs: 2, undecodable: true },
};

// RGB of each clip's colour, for checks on screenshots.
const RGB = { 'red.mp4': [255, 0, 0], 'green.mp4': [0, 255, 0], 'blue.mp4': [0, 0, 255],
  'long.mp4': [255, 0, 255] };

function ffmpegArgs(clip, out) {
  const video = ['-f', 'lavfi', '-i', `color=c=${clip.color}:s=320x180:r=30:d=${clip.secs}`];
  if (clip.undecodable) return [...video, '-c:v', 'mpeg4', '-q:v', '5', '-f', 'mp4', out];
  return [
    ...video,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${clip.secs}`,
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '30',
    '-c:a', 'aac', '-b:a', '64k', '-shortest', '-movflags', '+faststart', '-f', 'mp4', out,
  ];
}

function mediaDir() {
  const dir = process.env.KP_MEDIA_DIR || path.join(os.tmpdir(), 'kp-page-media');
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, clip] of Object.entries(CLIPS)) {
    const file = path.join(dir, name);
    if (fs.existsSync(file)) continue;
    const tmp = path.join(dir, `.${process.pid}.${name}`);
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y',
      ...ffmpegArgs(clip, tmp)], { stdio: ['ignore', 'ignore', 'inherit'] });
    fs.renameSync(tmp, file);
  }
  return dir;
}

module.exports = { mediaDir, CLIPS, RGB };

if (require.main === module) console.log(mediaDir());
