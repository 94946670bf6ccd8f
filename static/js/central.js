/* The central panel's monthly chart: drawn from the month table's rows (which stay on the
 * page as the accessible form of the same numbers). */
(function () {
  'use strict';
  var canvas = document.getElementById('central-month-chart');
  if (!canvas || typeof Chart === 'undefined') return;
  var rows = Array.prototype.slice.call(document.querySelectorAll('tr[data-mes]'));
  if (!rows.length) return;
  var css = getComputedStyle(document.documentElement);
  function color(name, fallback) { return (css.getPropertyValue(name) || '').trim() || fallback; }
  function series(attr) { return rows.map(function (r) { return Number(r.getAttribute(attr)) || 0; }); }
  var still = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  var grid = color('--border', '#e5e7eb');
  var text = color('--text-2', '#555');
  canvas.hidden = false;
  new Chart(canvas, {
    type: 'bar',
    data: {
      labels: rows.map(function (r) { return r.querySelector('td').textContent; }),
      datasets: [
        { label: 'Leads', data: series('data-total'), backgroundColor: color('--accent', '#00a846'), borderRadius: 4 },
        { label: 'Ganhos', data: series('data-ganhos'), backgroundColor: color('--success', '#16a34a'), borderRadius: 4 },
        { label: 'Perdidos', data: series('data-perdidos'), backgroundColor: color('--danger', '#dc2626'), borderRadius: 4 }
      ]
    },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: still ? false : { duration: 300 },
      locale: 'pt-BR',
      plugins: { legend: { labels: { color: text, boxWidth: 12 } } },
      scales: {
        x: { grid: { display: false }, ticks: { color: text } },
        y: { beginAtZero: true, grid: { color: grid }, ticks: { color: text, precision: 0 } }
      }
    }
  });
})();
