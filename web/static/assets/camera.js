// The camera view of the Live counts panel: the channels laid out on the
// grid of the plotting section's camera settings, tile n showing the channel
// the camera map gives it (tiles numbered from 1, row by row), coloured by
// its latest count rate on the waterfall's colour scale, or hatched like the
// waterfall's "no data" while it has none.
import { colourOf, noDataPattern } from './waterfall.js';

const TILE_PX = 48;

export class Camera {
  constructor(box) {
    this.box = box;
    this.canvas = document.createElement('canvas');
    this.ctx = this.canvas.getContext('2d');
    box.append(this.canvas);
    this.cols = 1;
    this.rows = 1;
    this.map = {};
  }

  configure(cam) {
    this.cols = Math.max(1, Math.min(64, Math.trunc(cam.cols) || 1));
    this.rows = Math.max(1, Math.min(64, Math.trunc(cam.rows) || 1));
    this.map = (cam.map && typeof cam.map === 'object') ? cam.map : {};
    this.canvas.width = this.cols * TILE_PX;
    this.canvas.height = this.rows * TILE_PX;
    this.canvas.dataset.grid = `${this.cols}x${this.rows}`;
  }

  // `rate(rank)`: the latest rate of a channel (NaN when unknown);
  // `scale`: the waterfall whose colour map and scale top are used.
  draw(rate, scale) {
    const { ctx, cols, rows } = this;
    ctx.font = '12px system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    for (let r = 0; r < rows; r++) {
      for (let c = 0; c < cols; c++) {
        const tile = c + 1 + r * cols;
        const rank = this.map[String(tile)];
        const x = c * TILE_PX, y = r * TILE_PX;
        if (rank === undefined) {
          ctx.fillStyle = '#e9e4d8';
          ctx.fillRect(x, y, TILE_PX - 1, TILE_PX - 1);
          continue;
        }
        const rgb = colourOf(scale, rate(rank));
        if (rgb) {
          ctx.fillStyle = `rgb(${rgb[0]},${rgb[1]},${rgb[2]})`;
          ctx.fillRect(x, y, TILE_PX - 1, TILE_PX - 1);
        } else {
          ctx.fillStyle = this.noData || (this.noData = noDataPattern(ctx));
          ctx.fillRect(x, y, TILE_PX - 1, TILE_PX - 1);
        }
        ctx.fillStyle = !rgb || rgb[0] + rgb[1] + rgb[2] > 380 ? '#000' : '#fff';
        ctx.fillText(String(rank), x + TILE_PX / 2, y + TILE_PX / 2);
      }
    }
  }
}
