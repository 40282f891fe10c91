// The compass at the top right: world z up, world x right.

export function drawCompass(ctx, W) {
  const cx = W - 30;
  const cy = 30;
  const arm = 14;
  ctx.beginPath();
  ctx.moveTo(cx, cy + arm);
  ctx.lineTo(cx, cy - arm);
  ctx.moveTo(cx - arm, cy);
  ctx.lineTo(cx + arm, cy);
  ctx.strokeStyle = 'rgba(255,255,255,0.5)';
  ctx.lineWidth = 1;
  ctx.stroke();
  ctx.fillStyle = 'rgba(255,255,255,0.8)';
  ctx.font = '10px ui-monospace, Menlo, monospace';
  ctx.textBaseline = 'alphabetic';
  ctx.textAlign = 'center';
  ctx.fillText('Z+', cx, 12);
  ctx.textAlign = 'left';
  ctx.fillText('X+', cx + 18, 34);
}
