// Canvas charts of a series: a sparkline per row and the larger chart of
// the selected row with its forecast. Hand-written: a polyline reduced to
// one column per pixel, an area and a few labels are all they draw.
(function (root) {
  'use strict';

  // Sizes the canvas's backing store to `width` x `height` CSS pixels at the
  // screen's pixel ratio and returns a context in CSS pixels. The caller
  // knows the size: reading it from each of hundreds of canvases would lay
  // the page out again for every one.
  function prepare(canvas, width, height) {
    if (width === 0 || height === 0) return null;
    const scale = root.devicePixelRatio || 1;
    const w = Math.round(width * scale);
    const h = Math.round(height * scale);
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
    ctx.clearRect(0, 0, width, height);
    return { ctx, width, height };
  }

  // The colours and size every sparkline shares, read once per drawing pass
  // from one of them.
  function sparkLook(canvas) {
    const style = getComputedStyle(canvas);
    return {
      width: canvas.clientWidth,
      height: canvas.clientHeight,
      line: style.getPropertyValue('--spark-line').trim() || '#888',
      fill: style.getPropertyValue('--spark-fill').trim() || '#ccc',
    };
  }

  function colour(canvas, name) {
    return getComputedStyle(canvas).getPropertyValue(name).trim() || '#888';
  }

  // Points (x, y) in CSS pixels of samples from index `from` on, at most two
  // per pixel column (its lowest and highest), so that a day of samples
  // costs as much to draw as the canvas is wide.
  function columns(series, from, x, y) {
    const points = [];
    let column = NaN;
    let low = 0;
    let high = 0;
    let lowFirst = true;
    const emit = () => {
      if (Number.isNaN(column)) return;
      if (low === high) {
        points.push(column, low);
      } else if (lowFirst) {
        points.push(column, low, column, high);
      } else {
        points.push(column, high, column, low);
      }
    };
    for (let i = from; i < series.length; i += 1) {
      const px = Math.round(x(series.t[i]));
      const py = y(i);
      if (px !== column) {
        emit();
        column = px;
        low = py;
        high = py;
        lowFirst = true;
      } else if (py < low) {
        low = py;
        lowFirst = false;
      } else if (py > high) {
        high = py;
      }
    }
    emit();
    return points;
  }

  function usedShare(series, i) {
    const total = series.total[i];
    return total > 0 ? 1 - series.available[i] / total : 0;
  }

  // Used share over the last longestMs (or since the first sample, if that
  // is later), on a fixed 0-100 % scale; look comes from sparkLook.
  function drawSparkline(canvas, look, series, now, longestMs) {
    const area = prepare(canvas, look.width, look.height);
    if (!area || series.length === 0) return;
    const { ctx, width, height } = area;
    const start = Math.max(now - longestMs, series.t[0]);
    const spanMs = Math.max(now - start, 1000);
    const x = (time) => ((time - start) / spanMs) * (width - 2) + 1;
    // Whole pixels and a 2-pixel line: a level line stays crisp.
    const y = (i) => Math.round(height - 1 - usedShare(series, i) * (height - 2));
    const points = columns(series, series.indexAt(start), x, y);
    if (points.length === 0) return;
    ctx.beginPath();
    ctx.moveTo(points[0], height);
    for (let i = 0; i < points.length; i += 2) ctx.lineTo(points[i], points[i + 1]);
    ctx.lineTo(points[points.length - 2], height);
    ctx.closePath();
    ctx.fillStyle = look.fill;
    ctx.fill();
    ctx.beginPath();
    ctx.moveTo(points[0], points[1]);
    for (let i = 2; i < points.length; i += 2) ctx.lineTo(points[i], points[i + 1]);
    if (points.length === 2) ctx.lineTo(points[0] + 1, points[1]);
    ctx.strokeStyle = look.line;
    ctx.lineWidth = 2;
    ctx.stroke();
  }

  // A step of 1, 2 or 5 times a power of ten in the binary unit the range
  // is counted in, so that the labels read 512 MiB, 1 GiB, 1.5 GiB.
  function byteStep(range, count) {
    let unit = 1;
    while (range / unit >= 1024) unit *= 1024;
    const raw = range / unit / count;
    const power = 10 ** Math.floor(Math.log10(raw));
    return [1, 2, 5, 10].find((m) => m * power >= raw) * power * unit;
  }

  // Available bytes from `start` to now, and when there is a forecast, its
  // line from the fitted level down to zero with the interval as a band.
  // formatBytes and formatTime label the axes.
  function drawDetail(canvas, series, result, now, start, labels) {
    const area = prepare(canvas, canvas.clientWidth, canvas.clientHeight);
    if (!area) return;
    const { ctx, width, height } = area;
    const left = 64;
    const right = 12;
    const top = 10;
    const bottom = 24;
    const from = series.indexAt(start);
    const filling = result && result.state === 'filling';
    const lastTime = series.length > 0 ? series.t[series.length - 1] : now;
    let end = Math.max(now, lastTime);
    if (filling) end = Math.max(end, Math.min(now + result.highMs, now + 3 * result.etaMs + 1));
    end += (end - start) * 0.03;
    let maxY = 0;
    for (let i = from; i < series.length; i += 1) maxY = Math.max(maxY, series.available[i]);
    if (maxY === 0 && series.length > 0) maxY = series.total[series.length - 1];
    maxY = maxY * 1.08 || 1;
    const yStep = byteStep(maxY, 4);
    // The top of the chart is a labelled grid line, so that the highest
    // values can be read off as well as the lowest.
    maxY = Math.ceil(maxY / yStep) * yStep;
    const x = (time) => left + ((time - start) / (end - start)) * (width - left - right);
    const yOf = (value) => top + (1 - value / maxY) * (height - top - bottom);

    ctx.font = '11px system-ui, sans-serif';
    ctx.fillStyle = colour(canvas, '--chart-muted');
    ctx.strokeStyle = colour(canvas, '--chart-grid');
    ctx.lineWidth = 1;
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    const lines = Math.round(maxY / yStep);
    for (let k = 0; k <= lines; k += 1) {
      const v = k * yStep;
      const py = Math.round(yOf(v)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(left, py);
      ctx.lineTo(width - right, py);
      ctx.stroke();
      ctx.fillText(labels.bytes(v), left - 6, py);
    }
    ctx.textBaseline = 'top';
    const marks = width < 520 ? 2 : 3;
    for (let k = 0; k <= marks; k += 1) {
      const time = start + ((end - start) * k) / marks;
      ctx.textAlign = k === 0 ? 'left' : k === marks ? 'right' : 'center';
      ctx.fillText(labels.time(time, end - start), x(time), height - bottom + 6);
    }
    // Now.
    ctx.strokeStyle = colour(canvas, '--chart-now');
    ctx.setLineDash([3, 3]);
    ctx.beginPath();
    ctx.moveTo(Math.round(x(now)) + 0.5, top);
    ctx.lineTo(Math.round(x(now)) + 0.5, height - bottom);
    ctx.stroke();
    ctx.setLineDash([]);

    const points = columns(series, from, x, (i) => yOf(series.available[i]));
    if (points.length > 0) {
      ctx.beginPath();
      ctx.moveTo(points[0], points[1]);
      for (let i = 2; i < points.length; i += 2) ctx.lineTo(points[i], points[i + 1]);
      ctx.strokeStyle = colour(canvas, '--chart-line');
      ctx.lineWidth = 2;
      ctx.stroke();
    }
    if (!filling) return;
    const at = result.at;
    const low = now + result.lowMs;
    const high = now + result.highMs;
    ctx.beginPath();
    ctx.moveTo(x(at), yOf(result.level));
    ctx.lineTo(x(Math.min(low, end)), yOf(low <= end ? 0 : result.level * (1 - (end - at) / (low - at))));
    ctx.lineTo(x(Math.min(high, end)), yOf(high <= end ? 0 : result.level * (1 - (end - at) / (high - at))));
    ctx.closePath();
    ctx.fillStyle = colour(canvas, '--chart-band');
    ctx.fill();
    ctx.beginPath();
    ctx.moveTo(x(at), yOf(result.level));
    ctx.lineTo(x(result.fullAt), yOf(0));
    ctx.strokeStyle = colour(canvas, '--chart-forecast');
    ctx.lineWidth = 2;
    ctx.setLineDash([6, 4]);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.beginPath();
    ctx.arc(x(result.fullAt), yOf(0), 4, 0, 2 * Math.PI);
    ctx.fillStyle = colour(canvas, '--chart-forecast');
    ctx.fill();
  }

  root.OrvaneChart = Object.freeze({ sparkLook, drawSparkline, drawDetail });
})(self);
